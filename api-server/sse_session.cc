// Server-Sent Events session: the answer to GET /v1/events, kept open. Each
// event is one "id:/event:/data:" block; a comment goes out at every ping
// interval. The stream ends when the client closes, when its queue overflows
// or at shutdown (end of stream).
//
// Until the subscriptions are in place the queue is held, so the answer's
// header, the resumed history and the snapshots go out in that order. A
// resumed history is queued one event at a time and counts against the
// queue's limits like live events: a backlog that does not fit disconnects.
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

// A history entry {"seq","time","path","value"|"error"} as the event block
// it was published as.
std::string history_block(const dh_db::history_entry& entry, const std::string& run) {
    dh_json_document src;
    src.Parse(entry.json.data(), entry.json.size());
    if (src.HasParseError() || !src.IsObject()) return {};
    dh_json_document ev(rapidjson::kObjectType);
    auto& a = ev.GetAllocator();
    const bool is_error = src.HasMember("error");
    ev.AddMember("event", rapidjson::StringRef(is_error ? "error" : "valueChanged"), a);
    for (const char* key : {"path", "seq", "time", "value", "error"})
        if (auto it = src.FindMember(key); it != src.MemberEnd())
            ev.AddMember(dh_json_value(key, a), dh_json_value(it->value, a), a);
    return "id: " + run + "-" + std::to_string(entry.seq) +
           "\nevent: " + (is_error ? "error" : "valueChanged") +
           "\ndata: " + dh_json_to_string(ev) + "\n\n";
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
        nodes_ = std::move(nodes);
        resume_after_ = resume_after;
        queue_.hold();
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
                });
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

        std::vector<outgoing_message> front;
        front.push_back(outgoing_message::text(stream_header));
        std::set<std::uint64_t> resent;
        if (resume_after_) {
            std::set<std::string> paths;
            for (auto& [path, node] : nodes_) paths.insert(path);
            for (const auto& entry : ctx_.db().history_since(*resume_after_, "")) {
                if (paths.count(entry.path) == 0) continue;
                front.push_back(outgoing_message::text(history_block(entry, ctx_.db().run_id())));
                resent.insert(entry.seq);
                // Beyond the limit anyway: stop building.
                if (front.size() > ctx_.limits().max_queued_messages) break;
            }
        }
        const bool resuming = resume_after_.has_value();
        const std::uint64_t after = resume_after_.value_or(0);
        const auto released =
            queue_.release(std::move(front), [resuming, after, &resent](const outgoing_message& m) {
                if (m.raw() || !resuming) return true;
                // A resumed stream continues from the history: no snapshots,
                // nothing the client had or was just sent.
                return m.event->seq > after && resent.count(m.event->seq) == 0;
            });
        if (released == outgoing_queue::push_result::overflow) {
            log_overflow();
            return finish();
        }
        do_read();
        schedule_ping();
        if (released == outgoing_queue::push_result::start_writer) do_write();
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
        if (!queue_.take(current_)) return;
        // As for WebSocket sessions: a client that takes no data for two ping
        // intervals is gone.
        stream_.expires_after(2 * ctx_.limits().ping_interval);
        if (!current_.raw()) {
            frame_head_.clear();
            if (current_.event->seq != 0)
                frame_head_ =
                    "id: " + ctx_.db().run_id() + "-" + std::to_string(current_.event->seq) + "\n";
            frame_head_ +=
                current_.event->is_error ? "event: error\ndata: " : "event: valueChanged\ndata: ";
            static const std::string frame_tail = "\n\n";
            const std::array<net::const_buffer, 3> buffers{net::buffer(frame_head_),
                                                           net::buffer(current_.event->json),
                                                           net::buffer(frame_tail)};
            net::async_write(stream_, buffers,
                             beast::bind_front_handler(&sse_session::on_write, self()));
        } else {
            net::async_write(stream_, net::buffer(current_.event->json),
                             beast::bind_front_handler(&sse_session::on_write, self()));
        }
    }

    void on_write(beast::error_code ec, std::size_t) {
        current_ = {};
        if (ec) return finish();
        do_write();
    }

    void finish() {
        end();
        ping_timer_.cancel();
        beast::error_code ec;
        stream_.socket().shutdown(net::socket_base::shutdown_both, ec);
        stream_.close();
    }

    stream_type<Protocol> stream_;
    net::any_io_executor executor_;
    net::steady_timer ping_timer_;
    subscription_list nodes_;
    std::optional<std::uint64_t> resume_after_;
    std::optional<api_result> setup_error_;
    std::string error_text_;
    std::array<char, 512> read_buffer_{};
    outgoing_message current_;
    std::string frame_head_;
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
