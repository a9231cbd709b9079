/*
 * Serves the API on a Unix socket, on both loopback addresses and, if configured, on a
 * metrics-only address. api_server::run() opens the listeners, arms signals and timers, then lends
 * its own thread to the io_context; each accepted connection becomes a session on its own strand.
 * begin_shutdown(), reached from a signal or stop(), takes the io_context's work away, so the
 * network threads return and run() tidies up. `state_` and `stop_requested_`, under one mutex,
 * settle a stop() that comes before or during the start.
 */
#include "api-server/api_server.hh"

#include "api-server/port_holder.hh"
#include "api-server/sessions.hh"
#include "common/dh_error.hh"
#include "common/thread_name.hh"
#include "platform/msg_log/msg_log.hh"
#include "platform/service_notify/service_notify.hh"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace dh_api_server {

namespace net = boost::asio;
using dh::api::dh_error;

namespace {

// "127.0.0.1:9500", "[::1]:9500".
std::string address_text(const net::ip::address& address, unsigned short port) {
    const std::string name =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return name + ":" + std::to_string(port);
}

}  // namespace

// Accepts connections and starts an HTTP session on a strand of its own for
// each, up to the connection limit. Runs on its own strand.
template <class Protocol>
class listener : public std::enable_shared_from_this<listener<Protocol>> {
  public:
    // `metrics_only`: the listener serves /metrics alone (see
    // route_metrics_only).
    listener(net::io_context& io, server_context& ctx, const typename Protocol::endpoint& endpoint,
             bool metrics_only = false)
        : io_(io),
          ctx_(ctx),
          acceptor_(net::make_strand(io)),
          retry_(acceptor_.get_executor()),
          metrics_only_(metrics_only) {
        // These calls throw on failure, which open_listeners() turns into a dh_error. The options
        // must precede bind: reuse_address allows a restart while old connections linger, and
        // v6_only leaves the port's IPv4 side alone. After listen(), clients wait in the backlog
        // until run() accepts them.
        acceptor_.open(endpoint.protocol());
        if constexpr (std::is_same_v<Protocol, net::ip::tcp>) {
            acceptor_.set_option(net::socket_base::reuse_address(true));
            if (endpoint.address().is_v6()) acceptor_.set_option(net::ip::v6_only(true));
        }
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    typename Protocol::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

    // Before the network threads run.
    void run() { do_accept(); }

    // From any thread.
    void close() {
        // Posted to the strand, so that it does not overlap the accept and retry handlers. `self`
        // keeps the listener alive until then, even if the server lets go of it first.
        net::post(acceptor_.get_executor(), [self = this->shared_from_this()] {
            self->closed_ = true;
            boost::system::error_code ec;
            self->acceptor_.close(ec);
            self->retry_.cancel();
        });
    }

  private:
    void do_accept() {
        // The bound shared pointer keeps the listener alive while an accept is pending.
        acceptor_.async_accept(
            net::make_strand(io_),
            boost::beast::bind_front_handler(&listener::on_accept, this->shared_from_this()));
    }

    void on_accept(boost::system::error_code ec, typename Protocol::socket socket) {
        // An accept may have succeeded just before close() ran; `closed_` catches it. Starting no
        // new accept ends the listener's work in the io_context.
        if (closed_ || ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or similar: pause rather than spin, and log
            // one line per condition per second.
            const auto now = std::chrono::steady_clock::now();
            // With a retry every 100 ms, a lasting failure comes about ten times a second: one is
            // logged, the next nine or so are counted, and the following line reports their
            // number.
            if (ec != last_failure_ || now - last_failure_logged_ >= std::chrono::seconds(1)) {
                MSG_LOG(msg_log::error, "dh_api")
                    << "accept failed: " << ec.message()
                    << (failures_not_logged_ == 0 ? std::string()
                                                  : " (" + std::to_string(failures_not_logged_) +
                                                        " more failures not logged)")
                    << msg_log::getCodeTrace(__FILE__, __LINE__);
                last_failure_ = ec;
                last_failure_logged_ = now;
                failures_not_logged_ = 0;
            } else {
                ++failures_not_logged_;
            }
            retry_.expires_after(std::chrono::milliseconds(100));
            // Resumes the accept loop in place of the call at the end. A wait that has already
            // expired cannot be cancelled, hence the second check.
            retry_.async_wait([self = this->shared_from_this()](boost::system::error_code wait_ec) {
                if (!wait_ec && !self->closed_) self->do_accept();
            });
            return;
        }
        connection_slot slot;
        const auto from = std::is_same_v<Protocol, net::local::stream_protocol>
                              ? server_context::listener::unix_socket
                          : metrics_only_ ? server_context::listener::metrics
                                          : server_context::listener::tcp;
        // Without a slot the client gets no answer, only a closed socket, and accepting goes on.
        if (ctx_.try_open_connection(slot, from)) {
            if constexpr (std::is_same_v<Protocol, net::ip::tcp>) {
                // The client may be gone already; the error_code forms keep that from throwing out
                // of the handler, which would skip the next do_accept() and end the loop.
                socket.set_option(net::ip::tcp::no_delay(true), ec);
                slot.peer = tcp_peer(socket.remote_endpoint(ec), socket.local_endpoint(ec));
            } else {
                slot.peer = unix_socket_peer(socket.native_handle());
            }
            run_http_session<Protocol>(std::move(socket), ctx_, std::move(slot), metrics_only_);
        } else {
            socket.close(ec);
        }
        do_accept();
    }

    net::io_context& io_;
    server_context& ctx_;
    // Declared before `retry_`, whose constructor takes its executor. Both use that strand, so the
    // accept, retry and close handlers need no lock for the fields below.
    typename Protocol::acceptor acceptor_;
    net::steady_timer retry_;
    const bool metrics_only_;
    bool closed_ = false;
    boost::system::error_code last_failure_;
    std::chrono::steady_clock::time_point last_failure_logged_;
    std::uint64_t failures_not_logged_ = 0;
};

api_server::api_server(dh_db& db, std::string handler_name, std::string socket_path,
                       unsigned int port, bool log_requests, const dh_api_limits& limits)
    : socket_path_(std::move(socket_path)),
      port_(port),
      ctx_(db, std::move(handler_name), limits, log_requests),
      io_(static_cast<int>(limits.io_threads)) {}

api_server::~api_server() {
    // Queued operations are dropped; running ones finish first.
    ctx_.lanes().stop();
    // run() stops the lanes without waiting for an operation still running, so the wait is here,
    // while `ctx_` still exists.
    ctx_.lanes().join();
}

// Reaching `ended` uses up the stop request, so that a later run() is not ended by it.
void api_server::set_state(state s) {
    {
        std::lock_guard lock(state_mutex_);
        state_ = s;
        if (s == state::ended) stop_requested_ = false;
    }
    state_changed_.notify_all();
}

// May throw with some listeners already open; run() then closes them and removes the socket file.
void api_server::open_listeners() {
    prepare_socket_path(socket_path_);
    const std::string bound = private_bind_path(socket_path_);
    try {
        unix_ = std::make_shared<listener<net::local::stream_protocol>>(
            io_, ctx_, net::local::stream_protocol::endpoint(bound));
    } catch (const boost::system::system_error& e) {
        discard_bind_path(bound);
        throw dh_error(-e.code().value(),
                       "Cannot listen on " + socket_path_ + ": " + e.code().message());
    }
    // The listener's constructor has called listen() by now, so the file is published only when
    // clients can already connect.
    publish_socket_file(bound, socket_path_);
    socket_id_ = finish_socket_file(socket_path_);
    ctx_.access().set_socket_group(socket_id_->gid);
    // Loopback only: the API has no authentication. Both loopback addresses,
    // so that no other user can listen on the one a client resolves
    // "localhost" to.
    const unsigned int port = port_.load();
    // Checked before the casts to unsigned short, where 70000 would silently become 4464.
    if (port > 65535) throw dh_error(-22, "Invalid port " + std::to_string(port));
    const auto open_tcp = [this](const net::ip::address& address, unsigned short at,
                                 bool metrics_only = false) {
        try {
            return std::make_shared<listener<net::ip::tcp>>(
                io_, ctx_, net::ip::tcp::endpoint(address, at), metrics_only);
        } catch (const boost::system::system_error& e) {
            std::string text =
                std::string(metrics_only ? "Cannot serve metrics on " : "Cannot listen on ") +
                address_text(address, at) + ": " + e.code().message();
            if (e.code() == boost::system::errc::address_in_use) text += port_holder(address, at);
            throw dh_error(-e.code().value(), text);
        }
    };
    // With port 0 the system picks a port for 127.0.0.1, which may be taken
    // on [::1]: a few tries with another one.
    for (int attempt = 0;; ++attempt) {
        tcp_ = open_tcp(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        const unsigned short chosen = tcp_->local_endpoint().port();
        try {
            tcp6_ = open_tcp(net::ip::address_v6::loopback(), chosen);
        } catch (const dh_error& e) {
            // Frees the IPv4 port before the next pick. Attempts 0 to 7 may go round again, so a
            // ninth failure is passed on; with a fixed port, or for another error, the first one
            // is.
            tcp_.reset();
            if (port == 0 && e.code == -EADDRINUSE && attempt < 8) continue;
            throw;
        }
        // Holds the real port even where 0 was asked for; a later run() starts from this number.
        port_ = chosen;
        break;
    }
    // Off the loopback at the operator's choice: /metrics alone.
    const dh_api_limits& limits = ctx_.limits();
    if (!limits.metrics_address.empty()) {
        boost::system::error_code ec;
        const auto address = net::ip::make_address(limits.metrics_address, ec);
        if (ec || limits.metrics_port > 65535)
            throw dh_error(-22, "Invalid metrics address " + limits.metrics_address + ":" +
                                    std::to_string(limits.metrics_port));
        metrics_ = open_tcp(address, static_cast<unsigned short>(limits.metrics_port), true);
        metrics_port_ = metrics_->local_endpoint().port();
    }
}

// Blocks until the server has shut down, and gives -16 while another call is starting or serving.
// It can be called again once ended, as the resets below clear what the last shutdown left.
void api_server::run() {
    {
        std::unique_lock lock(state_mutex_);
        if (state_ == state::starting || state_ == state::serving)
            throw dh_error(-16, "The API server is already serving");
        // A stop() that came first ends the run before anything is opened. set_state() takes the
        // same mutex, so the lock must be released before the call.
        if (stop_requested_) {
            lock.unlock();
            set_state(state::ended);
            return;
        }
        state_ = state::starting;
    }
    // Once its work has run out, an io_context counts as stopped, and its run() would return at
    // once without this.
    io_.restart();
    ctx_.reset();
    ctx_.lanes().resume();
    ctx_.sampler().reset();
    shutting_down_ = false;
    try {
        open_listeners();
    } catch (...) {
        const dh_error error = dh::api::to_dh_error();
        MSG_LOG(msg_log::error, "dh_api")
            << "Cannot serve: " << error.message << msg_log::getCodeTrace(__FILE__, __LINE__);
        tcp_.reset();
        tcp6_.reset();
        unix_.reset();
        metrics_.reset();
        if (socket_id_) remove_socket_file(socket_path_, *socket_id_);
        socket_id_.reset();
        set_state(state::ended);
        throw error;
    }

    signals_.emplace(io_, SIGINT, SIGTERM);
    signals_->async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) begin_shutdown();
    });
    // No thread runs the io_context yet, so the first accepts can start here without going through
    // the strands.
    unix_->run();
    tcp_->run();
    tcp6_->run();
    if (metrics_) metrics_->run();
    if (ctx_.sampler().interval().count() > 0) {
        sample_timer_.emplace(io_);
        schedule_sample_round();
    }
    // Half the manager's interval, so that one late ping is not yet a miss;
    // at most an hour, so that the deadlines stay far from the clock's end.
    if (const auto interval = service_notify::watchdog_interval(); interval.count() > 0) {
        // An interval of 30 s gives a ping every 15 s; one of 3 h gives 1 h rather than 1.5 h.
        watchdog_period_ =
            std::min<std::chrono::steady_clock::duration>(interval / 2, std::chrono::hours(1));
        watchdog_timer_.emplace(io_);
        // The first ping as soon as the network thread runs, after READY=1.
        watchdog_timer_->expires_at(std::chrono::steady_clock::now());
        schedule_watchdog_ping();
    }
    MSG_LOG(msg_log::info, "dh_api")
        << "Serving " << ctx_.handler_name() << " on 127.0.0.1:" << port_.load()
        << ", [::1]:" << port_.load() << " and " << socket_path_
        << (metrics_ ? ", metrics on " + address_text(metrics_->local_endpoint().address(),
                                                      metrics_->local_endpoint().port())
                     : std::string())
        << msg_log::getCodeTrace(__FILE__, __LINE__);
    {
        std::lock_guard lock(state_mutex_);
        state_ = state::serving;
        // A stop() during the start only left its flag. Thanks to the shared lock, a stop() either
        // finds `serving` and posts the shutdown itself or is picked up here.
        if (stop_requested_) net::post(io_, [this] { begin_shutdown(); });
    }
    state_changed_.notify_all();
    service_notify::ready();

    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread serves too: io_threads = 4 starts three more.
    for (unsigned int i = 1; i < ctx_.limits().io_threads; ++i)
        threads.emplace_back([this] {
            dh::name_this_thread("dh-net");
            run_io();
        });
    run_io();
    for (auto& t : threads) t.join();
    // Requests still queued for a device are dropped with their sessions:
    // a device that does not answer would otherwise keep the stop waiting
    // for each of them in turn. The one running in each lane ends within
    // its give-up, while the daemon goes on with its own shutdown.
    ctx_.lanes().stop();

    // The network threads are joined, so no handler can still be using these.
    signals_.reset();
    sample_timer_.reset();
    watchdog_timer_.reset();
    tcp_.reset();
    tcp6_.reset();
    unix_.reset();
    metrics_.reset();
    if (socket_id_) remove_socket_file(socket_path_, *socket_id_);
    socket_id_.reset();
    MSG_LOG(msg_log::info, "dh_api")
        << "Stopped serving " << ctx_.handler_name() << msg_log::getCodeTrace(__FILE__, __LINE__);
    set_state(state::ended);
}

void api_server::run_io() noexcept {
    // A handler that throws must not end the thread (or the process): log it
    // and keep serving.
    for (;;) {
        try {
            // A normal return means the work is gone, which ends the loop. After an exception,
            // run() may be called again without restart().
            io_.run();
            return;
        } catch (...) {
            const dh_error error = dh::api::to_dh_error();
            MSG_LOG(msg_log::error, "dh_api") << "Network thread caught: " << error.message
                                              << msg_log::getCodeTrace(__FILE__, __LINE__);
        }
    }
}

void api_server::schedule_sample_round() {
    // From the last deadline, so rounds keep their pace whatever a round
    // costs the network thread.
    const auto now = std::chrono::steady_clock::now();
    auto next = sample_timer_->expiry() + ctx_.sampler().interval();
    // With an interval of 10 s, a round due at 100 s but handled at 100.2 s puts the next at 110
    // s. Handled at 113 s, it puts it at 123 s, and the missed round is not made up.
    if (next <= now) next = now + ctx_.sampler().interval();
    sample_timer_->expires_at(next);
    sample_timer_->async_wait([this](const boost::system::error_code& ec) {
        // cancel() cannot recall a wait that has already expired, so the flag is checked too.
        // Rearming after the round keeps rounds from overlapping.
        if (ec || shutting_down_) return;
        ctx_.sampler().round();
        schedule_sample_round();
    });
}

void api_server::schedule_watchdog_ping() {
    watchdog_timer_->async_wait([this](const boost::system::error_code& ec) {
        // Once stopping, the manager no longer expects pings.
        if (ec || shutting_down_) return;
        service_notify::watchdog();
        // From the last deadline; after a hold-up, from now.
        const auto now = std::chrono::steady_clock::now();
        auto next = watchdog_timer_->expiry() + watchdog_period_;
        if (next <= now) next = now + watchdog_period_;
        watchdog_timer_->expires_at(next);
        schedule_watchdog_ping();
    });
}

// Signals and repeated stop() calls can all lead here; the exchange lets only the first through.
// An exception from `on_stopping_` is just logged, so that the closing below still happens.
void api_server::begin_shutdown() {
    if (shutting_down_.exchange(true)) return;
    service_notify::stopping();
    if (on_stopping_) {
        try {
            on_stopping_();
        } catch (...) {
            MSG_LOG(msg_log::error, "dh_api")
                << "The handler's stop failed: " << dh::api::to_dh_error().message
                << msg_log::getCodeTrace(__FILE__, __LINE__);
        }
    }
    boost::system::error_code ec;
    // A pending wait or accept keeps io_.run() from returning, so each has to be cancelled or
    // closed for run() to finish.
    if (signals_) signals_->cancel(ec);
    if (sample_timer_) sample_timer_->cancel();
    if (watchdog_timer_) watchdog_timer_->cancel();
    if (tcp_) tcp_->close();
    if (tcp6_) tcp6_->close();
    if (unix_) unix_->close();
    if (metrics_) metrics_->close();
    // New clients can no longer find the socket; established ones are closed
    // next.
    if (socket_id_) remove_socket_file(socket_path_, *socket_id_);
    ctx_.shutdown_sessions();
}

// Outside `serving` only the flag is set, for run() to find. While serving, the shutdown is posted
// so that it runs on a network thread, not in the caller's.
void api_server::stop() {
    std::lock_guard lock(state_mutex_);
    stop_requested_ = true;
    if (state_ == state::serving) net::post(io_, [this] { begin_shutdown(); });
    state_changed_.notify_all();
}

bool api_server::wait_until_serving() {
    std::unique_lock lock(state_mutex_);
    // A stop requested before any run() also ends the wait, which could otherwise last forever.
    // After a run has ended, the answer is false at once until the next one starts.
    state_changed_.wait(lock, [this] {
        return state_ == state::serving || state_ == state::ended ||
               (state_ == state::idle && stop_requested_);
    });
    return state_ == state::serving;
}

}  // namespace dh_api_server
