// Server-Sent Events session: the answer to GET /v1/events, kept open. Each
// event is one "id:/event:/data:" block; a comment goes out at every ping
// interval. The stream ends when the client closes, when its queue overflows
// or at shutdown (end of stream).
//
// Until the subscriptions are in place the feed is held, so the answer's
// header goes out first, then the snapshots or, for a resumed stream, the
// history's events after the client's last one (read from the history like
// live events; a stream whose backlog left the history is disconnected).
// What the feed has is sent in one write.
// Event ids are "RUN-SEQ", so an id from an earlier run is never mistaken
// for one of this run.
#include "api-server/event_session.hh"
#include "api-server/sessions.hh"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dh_api_server {

namespace beast = boost::beast;
namespace net = boost::asio;

namespace {

const std::string stream_header =
    "HTTP/1.1 200 OK\r\n"
    "Server: dh_api\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";

const std::string ping_comment = ": ping\n\n";

// An HTTP error answer in place of the stream.
std::string error_answer(const api_result& result) {
    const std::string body = http_body(result);
    return "HTTP/1.1 " + std::to_string(result.status) + " " +
           std::string(
               beast::http::obsolete_reason(static_cast<beast::http::status>(result.status))) +
           "\r\nServer: dh_api\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// What the writer takes from the feed at a time: one write.
constexpr std::size_t write_batch = 64;
constexpr std::size_t write_batch_bytes = std::size_t{64} * 1024;

// Appends the block of one event: published events carry their id
// "RUN-SEQ", snapshots none.
void append_block(std::string& out, const dh_event& event, const std::string& run) {
    if (event.seq != 0) {
        out += "id: ";
        out += run;
        out += '-';
        out += std::to_string(event.seq);
        out += '\n';
    }
    out += event.is_error ? "event: error\ndata: " : "event: valueChanged\ndata: ";
    out += event.json;
    out += "\n\n";
}

template <class Protocol>
class sse_session : public event_session {
  public:
    sse_session(stream_type<Protocol>&& stream, server_context& ctx, connection_slot slot)
        : event_session(ctx, "SSE"),
          stream_(std::move(stream)),
          executor_(stream_.get_executor()),
          ping_timer_(executor_) {
        slot_ = std::move(slot);
    }

    void run(subscription_list nodes, std::optional<std::uint64_t> resume_after) {
        if (!ctx_.register_session(shared_from_this())) {
            stream_.close();
            return;
        }
        // Reads go to the socket itself and have no deadline (the client
        // sends nothing); each write gets the stream's deadline.
        stream_.expires_never();
        // Read from the start: a client that goes while the setup waits in
        // a lane ends the session, and the setup is dropped, not run.
        do_read();
        nodes_ = std::move(nodes);
        feed_.hold();
        if (resume_after) resume_from(*resume_after);
        std::shared_ptr<dh_db_leaf_node> on_worker;
        for (auto& [path, node] : nodes_)
            if (!on_worker && node->accesses_owner()) on_worker = node;
        auto self = this->self();
        if (on_worker) {
            ctx_.dispatch(
                on_worker, false,
                [self] {
                    self->subscribe_all();
                    return api_result{};
                },
                executor_,
                [self](const api_result& result) {
                    // A full lane, or a line that does not answer: the client
                    // gets that error instead.
                    if (!result.ok() && !self->setup_error_) self->setup_error_ = result;
                    self->finish_setup();
                },
                [weak = std::weak_ptr<sse_session>(self)] {
                    const auto s = weak.lock();
                    return !s || s->ended();
                },
                server_context::options_for(slot_.peer, false));
        } else {
            net::dispatch(executor_, [self] {
                self->subscribe_all();
                self->finish_setup();
            });
        }
    }

    void shutdown() override {
        net::post(executor_, [self = self()] { self->finish(); });
    }

  private:
    std::shared_ptr<sse_session> self() {
        return std::static_pointer_cast<sse_session>(shared_from_this());
    }

    void subscribe_all() {
        for (auto& [path, node] : nodes_) {
            api_result result = subscribe(node, path);
            if (!result.ok()) {
                setup_error_ = std::move(result);
                return;
            }
        }
    }

    void finish_setup() {
        if (ended()) return;
        if (setup_error_) {
            // Subscriptions made so far end; the client gets the error.
            end();
            error_text_ = error_answer(*setup_error_);
            net::async_write(stream_.socket(), net::buffer(error_text_),
                             [self = self()](beast::error_code, std::size_t) { self->finish(); });
            return;
        }

        if (const auto resume_after = resumed_after()) {
            // The backlog counts against the session's limit like live
            // events: one that does not fit disconnects.
            std::set<std::string> paths;
            for (auto& [path, node] : nodes_) paths.insert(path);
            std::uint64_t first = 0, last = 0;
            std::size_t backlog = 0;
            std::vector<std::shared_ptr<const dh_event>> events;
            ctx_.db().events_after(*resume_after, ctx_.db().history_capacity(), events);
            // The id was in the history when the request came; a setup that
            // waited in a lane may find events after it gone since. The
            // stream could only go on with a gap: it ends, as one that fell
            // behind, and the client's next try gets a fresh subscription.
            if (ctx_.db().evicted_through() > *resume_after) {
                end();
                log_lost();
                return finish();
            }
            for (const auto& event : events) {
                if (paths.count(event->path) == 0) continue;
                if (first == 0) first = event->seq;
                last = event->seq;
                ++backlog;
            }
            if (backlog > ctx_.limits().max_queued_messages) {
                end();
                log_overflow();
                return finish();
            }
            if (backlog != 0) feed_.expect(first, last);
        }
        const auto released = feed_.release(header_message());
        if (released == event_feed::push_result::overflow) {
            log_overflow();
            return finish();
        }
        schedule_ping();
        if (released == event_feed::push_result::start_writer) do_write();
    }

    static std::shared_ptr<const dh_event> header_message() {
        auto header = std::make_shared<dh_event>();
        header->json = stream_header;
        header->ready_text = true;
        return header;
    }

    void do_read() {
        stream_.socket().async_read_some(net::buffer(read_buffer_),
                                         beast::bind_front_handler(&sse_session::on_read, self()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) return finish();  // the client went away
        do_read();                // whatever it sends is ignored
    }

    void schedule_ping() {
        ping_timer_.expires_after(ctx_.limits().ping_interval);
        ping_timer_.async_wait([self = self()](beast::error_code ec) {
            if (ec || self->ended()) return;
            self->send_text(ping_comment);
            self->schedule_ping();
        });
    }

    void start_writer() override {
        net::post(executor_, [self = self()] { self->do_write(); });
    }

    void queue_overflowed() override {
        log_overflow();
        net::post(executor_, [self = self()] { self->finish(); });
    }

    void do_write() {
        switch (feed_.take(batch_, write_batch, write_batch_bytes)) {
            case event_feed::take_result::items:
                break;
            case event_feed::take_result::lost:
                log_lost();
                return finish();
            case event_feed::take_result::idle:
            case event_feed::take_result::closed:
                return;
        }
        out_.clear();
        for (const auto& item : batch_) {
            if (item.event->ready_text)
                out_ += item.event->json;
            else
                append_block(out_, *item.event, ctx_.db().run_id());
        }
        batch_.clear();
        // As for WebSocket sessions: a client that takes no data for two ping
        // intervals is gone.
        stream_.expires_after(2 * ctx_.limits().ping_interval);
        net::async_write(stream_, net::buffer(out_),
                         beast::bind_front_handler(&sse_session::on_write, self()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        if (ec) return finish();
        // A large write's buffer is not kept for the stream's life.
        if (out_.capacity() > write_batch_bytes) std::string().swap(out_);
        do_write();
    }

    void finish() {
        end();
        ping_timer_.cancel();
        beast::error_code ec;
        stream_.socket().shutdown(net::socket_base::shutdown_both, ec);
        stream_.close();
        // The setup or the end of the subscriptions may wait in a lane: the
        // connection is free already.
        slot_.release();
    }

    stream_type<Protocol> stream_;
    net::any_io_executor executor_;
    net::steady_timer ping_timer_;
    subscription_list nodes_;
    std::optional<api_result> setup_error_;
    std::string error_text_;
    std::array<char, 512> read_buffer_{};
    std::vector<event_feed::item> batch_;
    std::string out_;  // the blocks of one write
};

}  // namespace

template <class Protocol>
void run_sse_session(stream_type<Protocol> stream, server_context& ctx, connection_slot slot,
                     subscription_list nodes, std::optional<std::uint64_t> resume_after) {
    std::make_shared<sse_session<Protocol>>(std::move(stream), ctx, std::move(slot))
        ->run(std::move(nodes), resume_after);
}

template void run_sse_session<net::ip::tcp>(stream_type<net::ip::tcp>, server_context&,
                                            connection_slot, subscription_list,
                                            std::optional<std::uint64_t>);
template void run_sse_session<net::local::stream_protocol>(stream_type<net::local::stream_protocol>,
                                                           server_context&, connection_slot,
                                                           subscription_list,
                                                           std::optional<std::uint64_t>);

}  // namespace dh_api_server
