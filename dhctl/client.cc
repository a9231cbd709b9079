#include "dhctl/client.hh"

#include <rapidjson/document.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <sstream>
#include <string_view>

namespace dhctl {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
    std::ostringstream out;
    out << static_cast<double>(d.count()) / 1000.0;
    return out.str();
}

// What went wrong on the way to the daemon, naming it.
dhctl_error transport_error(const endpoint& ep, const beast::error_code& ec, bool connecting) {
    if (ec == beast::error::timeout)
        return dhctl_error(failure::transport, 0,
                           "The daemon at " + ep.name() + " did not answer within " +
                               seconds_text(ep.timeout) + " s");
    return dhctl_error(failure::transport, 0,
                       (connecting ? "Cannot reach the daemon at " : "Lost the daemon at ") +
                           ep.name() + ": " + ec.message());
}

// The Unix socket's address; a path the system cannot take (too long)
// cannot be reached.
net::local::stream_protocol::endpoint unix_endpoint(const endpoint& ep) {
    try {
        return net::local::stream_protocol::endpoint(ep.socket_path);
    } catch (const boost::system::system_error& e) {
        throw transport_error(ep, e.code(), true);
    }
}

// The daemon's {"error": {"code", "message"}}, or the status line when the
// body is not one.
dhctl_error answer_error(unsigned int status, const std::string& body) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseFullPrecisionFlag>(body.data(), body.size());
    if (!doc.HasParseError() && doc.IsObject()) {
        const auto it = doc.FindMember("error");
        if (it != doc.MemberEnd() && it->value.IsObject() && it->value.HasMember("code") &&
            it->value["code"].IsInt() && it->value.HasMember("message") &&
            it->value["message"].IsString())
            return dhctl_error(failure::daemon, it->value["code"].GetInt(),
                               it->value["message"].GetString());
    }
    return dhctl_error(failure::daemon, -5, "HTTP status " + std::to_string(status));
}

template <typename Initiate>
void complete(net::io_context& io, const endpoint& ep, bool connecting, Initiate&& initiate) {
    beast::error_code result = net::error::would_block;
    initiate([&result](beast::error_code ec, auto&&...) { result = ec; });
    io.restart();
    io.run();
    if (result) throw transport_error(ep, result, connecting);
}

template <typename Protocol>
std::string request_on(const endpoint& ep, const typename Protocol::endpoint& target_ep,
                       const std::string& method, const std::string& target,
                       const std::string& body) {
    net::io_context io;
    beast::basic_stream<Protocol> stream(io);
    // One deadline for the whole request.
    const auto deadline = std::chrono::steady_clock::now() + ep.timeout;
    stream.expires_at(deadline);
    complete(io, ep, true, [&](auto handler) { stream.async_connect(target_ep, handler); });

    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "localhost");
    req.set(http::field::user_agent, "dhctl");
    req.keep_alive(false);
    if (req.method() == http::verb::put || req.method() == http::verb::post) {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
    }
    stream.expires_at(deadline);
    complete(io, ep, false, [&](auto handler) { http::async_write(stream, req, handler); });

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{64} * 1024 * 1024);
    stream.expires_at(deadline);
    complete(io, ep, false,
             [&](auto handler) { http::async_read(stream, buffer, parser, handler); });
    auto res = parser.release();
    if (res.result() != http::status::ok) throw answer_error(res.result_int(), res.body());
    return std::move(res.body());
}

}  // namespace

std::string endpoint::name() const {
    return socket_path.empty() ? "127.0.0.1:" + std::to_string(port) : socket_path;
}

std::string request(const endpoint& ep, const std::string& method, const std::string& target,
                    const std::string& body) {
    if (!ep.socket_path.empty())
        return request_on<net::local::stream_protocol>(ep, unix_endpoint(ep), method, target, body);
    return request_on<net::ip::tcp>(
        ep, net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), ep.port), method, target,
        body);
}

struct session::impl {
    virtual ~impl() = default;
    virtual void open_stream(const std::string& target, const std::string& last_event_id,
                             std::function<void()> on_open, event_handler on_event,
                             end_handler on_end) = 0;
    virtual void close_stream() = 0;
    virtual void get(const std::string& target, answer_handler done) = 0;
    virtual void after(std::chrono::milliseconds delay, std::function<void()> f) = 0;
    virtual void run() = 0;
};

// Everything runs on the thread in run(): no locks.
template <typename Protocol>
struct session::impl_on final : session::impl {
    using stream_type = beast::basic_stream<Protocol>;

    // One GET on a connection of its own.
    struct get_op {
        explicit get_op(net::io_context& io) : stream(io) {}
        stream_type stream;
        http::request<http::empty_body> req;
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        answer_handler done;
        std::chrono::steady_clock::time_point deadline;
    };

    // The event stream: an HTTP answer whose body, after a 200 header, is
    // read as it comes until the daemon closes the connection.
    struct stream_op {
        explicit stream_op(net::io_context& io) : stream(io) {}
        stream_type stream;
        http::request<http::empty_body> req;
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        std::function<void()> on_open;
        event_handler on_event;
        end_handler on_end;
        std::chrono::steady_clock::time_point deadline;
        stream_event pending;   // the fields of the event being read
        bool has_data = false;  // a "data:" line came for it
        bool closed = false;    // no handler is called any more
    };

    // A line of an event stream longer than this is no stream of a daemon.
    static constexpr std::size_t max_line = std::size_t{4} * 1024 * 1024;

    impl_on(const endpoint& ep, typename Protocol::endpoint target)
        : ep_(ep), target_(std::move(target)) {}

    void open_stream(const std::string& target, const std::string& last_event_id,
                     std::function<void()> on_open, event_handler on_event,
                     end_handler on_end) override {
        close_stream();
        if (stopping_) return;
        auto op = std::make_shared<stream_op>(io_);
        op->req = {http::verb::get, target, 11};
        op->req.set(http::field::host, "localhost");
        op->req.set(http::field::user_agent, "dhctl");
        op->req.set(http::field::accept, "text/event-stream");
        if (!last_event_id.empty()) op->req.set("Last-Event-ID", last_event_id);
        op->req.keep_alive(false);
        op->parser.body_limit(std::uint64_t{64} * 1024 * 1024);
        op->on_open = std::move(on_open);
        op->on_event = std::move(on_event);
        op->on_end = std::move(on_end);
        op->deadline = std::chrono::steady_clock::now() + ep_.timeout;
        stream_ = op;
        op->stream.expires_at(op->deadline);
        op->stream.async_connect(target_, [this, op](beast::error_code ec) {
            if (ec) return end_stream(op, transport_error(ep_, ec, true));
            op->stream.expires_at(op->deadline);
            http::async_write(op->stream, op->req, [this, op](beast::error_code wec, std::size_t) {
                if (wec) return end_stream(op, transport_error(ep_, wec, false));
                op->stream.expires_at(op->deadline);
                http::async_read_header(
                    op->stream, op->buffer, op->parser,
                    [this, op](beast::error_code rec, std::size_t) { on_stream_header(op, rec); });
            });
        });
    }

    void close_stream() override {
        if (!stream_) return;
        stream_->closed = true;
        stream_->stream.close();
        stream_.reset();
    }

    void get(const std::string& target, answer_handler done) override {
        if (stopping_) return;
        auto op = std::make_shared<get_op>(io_);
        op->req = {http::verb::get, target, 11};
        op->req.set(http::field::host, "localhost");
        op->req.set(http::field::user_agent, "dhctl");
        op->req.keep_alive(false);
        op->parser.body_limit(std::uint64_t{64} * 1024 * 1024);
        op->done = std::move(done);
        op->deadline = std::chrono::steady_clock::now() + ep_.timeout;
        gets_.push_back(op);
        op->stream.expires_at(op->deadline);
        op->stream.async_connect(target_, [this, op](beast::error_code ec) { connected(op, ec); });
    }

    void after(std::chrono::milliseconds delay, std::function<void()> f) override {
        if (stopping_) return;
        auto timer = std::make_shared<net::steady_timer>(io_, delay);
        timers_.push_back(timer);
        timer->async_wait([this, timer, f = std::move(f)](beast::error_code ec) {
            timers_.remove(timer);
            if (!ec && !stopping_) guard(f);
            end_when_idle();
        });
    }

    void run() override {
        net::signal_set signals(io_, SIGINT, SIGTERM);
        signals_ = &signals;
        signals.async_wait([this](const beast::error_code& ec, int) {
            if (!ec) stop(nullptr);
        });
        end_when_idle();
        io_.restart();
        io_.run();
        signals_ = nullptr;
        if (failure_) std::rethrow_exception(failure_);
    }

  private:
    void on_stream_header(const std::shared_ptr<stream_op>& op, beast::error_code ec) {
        if (op->closed) return;
        if (ec) return end_stream(op, transport_error(ep_, ec, false));
        if (op->parser.get().result() != http::status::ok) {
            // An error answer: its body says why.
            op->stream.expires_at(op->deadline);
            http::async_read(op->stream, op->buffer, op->parser,
                             [this, op](beast::error_code rec, std::size_t) {
                                 if (op->closed) return;
                                 if (rec) return end_stream(op, transport_error(ep_, rec, false));
                                 const auto& res = op->parser.get();
                                 end_stream(op, answer_error(res.result_int(), res.body()));
                             });
            return;
        }
        guard([&] { op->on_open(); });
        // The body runs to the end of the connection; what came with the
        // header is in the buffer already.
        read_events(op);
    }

    void read_events(const std::shared_ptr<stream_op>& op) {
        if (op->closed) return;
        if (!take_events(*op)) return;
        if (op->buffer.size() > max_line)
            return end_stream(op, dhctl_error(failure::daemon, -5,
                                              "The daemon at " + ep_.name() +
                                                  " sent an event stream line too long"));
        op->stream.expires_after(stream_idle_limit);
        op->stream.async_read_some(op->buffer.prepare(64 * 1024), [this, op](beast::error_code ec,
                                                                             std::size_t n) {
            if (op->closed) return;
            op->buffer.commit(n);
            if (ec == http::error::end_of_stream || ec == net::error::eof)
                return end_stream(
                    op, dhctl_error(failure::transport, 0,
                                    "The daemon at " + ep_.name() + " closed the event stream"));
            if (ec == beast::error::timeout)
                return end_stream(
                    op, dhctl_error(failure::transport, 0,
                                    "The daemon at " + ep_.name() + " sent nothing for " +
                                        std::to_string(stream_idle_limit.count()) + " s"));
            if (ec) return end_stream(op, transport_error(ep_, ec, false));
            read_events(op);
        });
    }

    // Hands every complete event in the buffer to on_event; false when the
    // stream was closed meanwhile.
    bool take_events(stream_op& op) {
        for (;;) {
            const auto data = op.buffer.data();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            const auto nl = text.find('\n');
            if (nl == std::string_view::npos) return true;
            std::string_view line = text.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) {
                // The end of a block: an event when it had data.
                if (op.has_data) {
                    stream_event event = std::move(op.pending);
                    op.pending = {};
                    op.has_data = false;
                    op.buffer.consume(nl + 1);
                    guard([&] { op.on_event(event); });
                    if (op.closed) return false;
                    continue;
                }
                op.pending = {};
            } else if (line.front() != ':') {  // not a comment
                const auto colon = line.find(':');
                const std::string_view field = line.substr(0, colon);
                std::string_view value;
                if (colon != std::string_view::npos) {
                    value = line.substr(colon + 1);
                    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                }
                if (field == "id") {
                    op.pending.id = value;
                } else if (field == "event") {
                    op.pending.type = value;
                } else if (field == "data") {
                    if (op.has_data) op.pending.data += '\n';
                    op.pending.data += value;
                    op.has_data = true;
                }
            }
            op.buffer.consume(nl + 1);
        }
    }

    void end_stream(const std::shared_ptr<stream_op>& op, const dhctl_error& error) {
        if (op->closed) return;
        op->closed = true;
        op->stream.close();
        if (stream_ == op) stream_.reset();
        if (!stopping_) guard([&] { op->on_end(error); });
        end_when_idle();
    }

    void connected(const std::shared_ptr<get_op>& op, beast::error_code ec) {
        if (ec) return finish_get(op, ec, true);
        op->stream.expires_at(op->deadline);
        http::async_write(op->stream, op->req, [this, op](beast::error_code wec, std::size_t) {
            if (wec) return finish_get(op, wec, false);
            op->stream.expires_at(op->deadline);
            http::async_read(
                op->stream, op->buffer, op->parser,
                [this, op](beast::error_code rec, std::size_t) { finish_get(op, rec, false); });
        });
    }

    void finish_get(const std::shared_ptr<get_op>& op, beast::error_code ec, bool connecting) {
        gets_.remove(op);
        if (!stopping_) {
            guard([&] {
                if (ec) {
                    const auto error = transport_error(ep_, ec, connecting);
                    op->done(&error, {});
                    return;
                }
                const auto res = op->parser.release();
                if (res.result() != http::status::ok) {
                    const auto error = answer_error(res.result_int(), res.body());
                    op->done(&error, res.body());
                    return;
                }
                op->done(nullptr, res.body());
            });
        }
        end_when_idle();
    }

    template <typename F>
    void guard(F&& f) {
        try {
            f();
        } catch (...) {
            stop(std::current_exception());
        }
    }

    // Ends run(): cancels the timers and requests and closes the stream.
    void stop(std::exception_ptr failure) {
        if (stopping_) return;
        stopping_ = true;
        failure_ = std::move(failure);
        if (signals_ != nullptr) signals_->cancel();
        for (const auto& timer : timers_) timer->cancel();
        for (const auto& op : gets_) op->stream.close();
        close_stream();
    }

    // With nothing left to wait for, only the signals would keep run() going.
    void end_when_idle() {
        if (!stream_ && timers_.empty() && gets_.empty() && signals_ != nullptr) signals_->cancel();
    }

    net::io_context io_;
    const endpoint ep_;
    const typename Protocol::endpoint target_;
    std::shared_ptr<stream_op> stream_;
    std::list<std::shared_ptr<get_op>> gets_;
    std::list<std::shared_ptr<net::steady_timer>> timers_;
    net::signal_set* signals_ = nullptr;
    std::exception_ptr failure_;
    bool stopping_ = false;
};

session::session(const endpoint& ep) {
    if (!ep.socket_path.empty())
        impl_ = std::make_unique<impl_on<net::local::stream_protocol>>(ep, unix_endpoint(ep));
    else
        impl_ = std::make_unique<impl_on<net::ip::tcp>>(
            ep, net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), ep.port));
}

session::~session() = default;

void session::open_stream(const std::string& target, const std::string& last_event_id,
                          std::function<void()> on_open, event_handler on_event,
                          end_handler on_end) {
    impl_->open_stream(target, last_event_id, std::move(on_open), std::move(on_event),
                       std::move(on_end));
}

void session::close_stream() {
    impl_->close_stream();
}

void session::get(const std::string& target, answer_handler done) {
    impl_->get(target, std::move(done));
}

void session::after(std::chrono::milliseconds delay, std::function<void()> f) {
    impl_->after(delay, std::move(f));
}

void session::run() {
    impl_->run();
}

std::string encode_path(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~' ||
                           c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace dhctl
