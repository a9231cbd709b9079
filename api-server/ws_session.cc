// WebSocket session: JSON requests with ids, answers and events on one
// connection. A read is always pending (it answers the client's pings and
// close, and Beast's idle timer pings an idle client); requests that reach a
// node's owner run in its lane while further requests are read.
#include "api-server/event_session.hh"
#include "api-server/sessions.hh"
#include "api-server/ws_frame_stream.hh"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dh_api_server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using dh::api::dh_error;

namespace {

// How long shutdown waits for the client's answer to the close frame.
constexpr auto close_wait = std::chrono::seconds(3);
// What the writer takes from the feed at a time: written in one go (as far
// as the socket takes it), each message sent from the event's own text.
// With 1,000 subscribers in a burst all of them hold a batch at once, 32
// bytes a message in the frame layer: 32 messages raised that peak by about
// 1.3 MB for little less CPU, 8 made twice the writes.
constexpr std::size_t write_batch = 16;
constexpr std::size_t write_batch_bytes = std::size_t{64} * 1024;

template <class Protocol>
class ws_session : public event_session {
  public:
    ws_session(stream_type<Protocol>&& stream, server_context& ctx, connection_slot slot)
        : event_session(ctx, "WebSocket"),
          // Beast's WebSocket timeouts replace the stream's: the session runs
          // on the bare socket, one layer less on every message.
          ws_(ws_frame_stream<typename Protocol::socket>(stream.release_socket())),
          executor_(ws_.get_executor()),
          close_timer_(executor_) {
        slot_ = std::move(slot);
    }

    void run(http_request request) {
        if (!ctx_.register_session(shared_from_this())) {
            close_socket();
            return;
        }
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(30);
        // Beast pings after half the idle time without input and closes after
        // the whole without an answer.
        timeouts.idle_timeout = std::chrono::duration_cast<websocket::stream_base::duration>(
            2 * ctx_.limits().ping_interval);
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "dh_api"); }));
        ws_.read_message_max(ctx_.limits().max_ws_message_bytes);
        request_ = std::move(request);
        auto& frames = ws_.next_layer();
        frames.set_owner(shared_from_this());
        // Called while a write's completion (or a post) holds the session.
        frames.on_flushed([this](beast::error_code ec) {
            writing_ = false;
            if (ec) return finish();
            do_write();
        });
        net::dispatch(executor_, [self = self()] {
            self->ws_.async_accept(self->request_,
                                   beast::bind_front_handler(&ws_session::on_accept, self));
        });
    }

    void shutdown() override {
        net::post(executor_, [self = self()] { self->on_shutdown(); });
    }

  private:
    std::shared_ptr<ws_session> self() {
        return std::static_pointer_cast<ws_session>(shared_from_this());
    }

    void on_accept(beast::error_code ec) {
        request_ = {};
        accepted_ = true;
        if (ec) return finish();
        if (closing_) return start_close();
        do_read();
    }

    void do_read() {
        ws_.async_read(read_buffer_, beast::bind_front_handler(&ws_session::on_read, self()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        // Closed by the client, too large (Beast closes with 1009), timed out,
        // or shut down: the session is over.
        if (ec) return finish();
        const std::string text = beast::buffers_to_string(read_buffer_.data());
        read_buffer_.consume(read_buffer_.size());
        handle_message(text);
        do_read();
    }

    void answer(const std::string& id, const api_result& result) {
        send_text(ws_answer(id, result));
    }

    void handle_message(const std::string& text) {
        ws_request request = parse_ws_message(text);
        switch (request.kind) {
            case ws_kind::answer:
                return answer(request.id, request.answer);
            case ws_kind::subscribe:
            case ws_kind::unsubscribe: {
                const std::string& path = request.path;
                auto node = dh_db::valid_path(path) ? ctx_.db().find_node(path) : nullptr;
                if (!node) return answer(request.id, not_found("No such node: " + path));
                const bool subscribe = request.kind == ws_kind::subscribe;
                return run_operation(
                    node->accesses_owner() ? node : nullptr, false, std::move(request.id),
                    [self = self(), node, path, subscribe] {
                        return subscribe ? self->subscribe(node, path)
                                         : self->unsubscribe(node, path);
                    },
                    false);
            }
            case ws_kind::node:
                break;
        }
        auto nop = std::make_shared<node_op>(std::move(request.op));
        if (auto error = resolve(ctx_.db(), *nop)) return answer(request.id, *error);
        if (auto refusal = ctx_.refuse_write(*nop, slot_.peer)) return answer(request.id, *refusal);
        if (!needs_worker(*nop)) {
            ctx_.prepare(*nop);
            return answer(request.id, execute(ctx_.db(), ctx_.identity(), *nop, &ctx_.readings()));
        }
        // The road of HTTP's node operations: the server counts a failed
        // read for each client it answers.
        if (!take_in_flight(request.id)) return;
        ctx_.dispatch(nop, executor_, answer_in_flight(std::move(request.id)), gone_check(),
                      slot_.peer);
    }

    // On this thread when `node` is null, else in the lane of its owner, in
    // the order the requests came. Only requests that wait in a lane count
    // against the in-flight cap; those still waiting when the session ends
    // are dropped. needs_line false: a subscription (see owner_lanes::submit).
    void run_operation(const std::shared_ptr<dh_db_leaf_node>& node, bool join, std::string id,
                       std::function<api_result()> operation, bool needs_line = true) {
        if (!node) return answer(id, operation());
        if (!take_in_flight(id)) return;
        ctx_.dispatch(node, join, std::move(operation), executor_, answer_in_flight(std::move(id)),
                      gone_check(), server_context::options_for(slot_.peer, needs_line));
    }

    // A request about to wait in a lane takes a place of the in-flight cap;
    // false, with the refusal answered, when none is left.
    bool take_in_flight(const std::string& id) {
        if (in_flight_ >= ctx_.limits().max_ws_requests_in_flight) {
            answer(id, error_result(503, dh_error(-16, "Too many requests in flight")));
            return false;
        }
        ++in_flight_;
        return true;
    }
    // Answers a request that took a place, and gives the place back.
    std::function<void(const api_result&)> answer_in_flight(std::string id) {
        return [self = self(), id = std::move(id)](const api_result& result) {
            --self->in_flight_;
            self->answer(id, result);
        };
    }
    owner_lanes::gone_fn gone_check() {
        return [weak = std::weak_ptr<ws_session>(self())] {
            const auto s = weak.lock();
            return !s || s->ended();
        };
    }

    void start_writer() override {
        net::post(executor_, [self = self()] { self->do_write(); });
    }

    void queue_overflowed() override {
        log_overflow();
        net::post(executor_, [self = self()] { self->finish(); });
    }

    // Sends what the feed has: a batch at a time, each in as few writes as
    // the socket takes; while the socket takes each batch at once, without
    // waiting. A few batches a turn: the other sessions of the network
    // thread get theirs in between.
    void do_write() {
        constexpr int batches_per_turn = 4;
        for (int i = 0; i < batches_per_turn; ++i)
            if (writing_ || !write_batch_now()) return;
        net::post(executor_, [self = self()] { self->do_write(); });
    }

    // False once the feed has nothing more, the session ends, or the batch
    // waits for the socket (on_flushed calls do_write again).
    bool write_batch_now() {
        switch (feed_.take(batch_, write_batch, write_batch_bytes)) {
            case event_feed::take_result::items:
                break;
            case event_feed::take_result::lost:
                log_lost();
                finish();
                return false;
            case event_feed::take_result::idle:
            case event_feed::take_result::closed:
                batch_ = {};
                return false;
        }
        auto& out = ws_.next_layer();
        for (auto& item : batch_) {
            const std::string* text = &item.event->json;
            // Refused once the close frame is queued (nothing follows it; the
            // closing handshake ends the session) or a write failed.
            if (!out.queue_text(std::shared_ptr<const std::string>(std::move(item.event), text))) {
                batch_ = {};
                if (out.failed()) finish();
                return false;
            }
        }
        // Its room is given back: in a burst, every subscriber waits on its
        // socket at once.
        batch_ = {};
        if (out.flush()) return true;
        writing_ = true;
        return false;
    }

    void on_shutdown() {
        if (ended() || closing_) return;
        closing_ = true;
        if (accepted_) start_close();  // else on_accept closes
    }

    // Close frame "going away"; a client that does not answer is cut off.
    void start_close() {
        ws_.async_close(websocket::close_code::going_away,
                        [self = self()](beast::error_code) { self->finish(); });
        close_timer_.expires_after(close_wait);
        close_timer_.async_wait([self = self()](beast::error_code ec) {
            if (!ec) self->finish();
        });
    }

    void finish() {
        end();
        close_timer_.cancel();
        close_socket();
        // The end of the subscriptions may wait in a lane: the connection
        // is free already.
        slot_.release();
    }

    void close_socket() {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).close(ec);
    }

    websocket::stream<ws_frame_stream<typename Protocol::socket>> ws_;
    net::any_io_executor executor_;
    net::steady_timer close_timer_;
    http_request request_;
    beast::flat_buffer read_buffer_;
    std::vector<event_feed::item> batch_;  // taken from the feed, being queued (empty between)
    bool writing_ = false;                 // a batch is being written
    std::size_t in_flight_ = 0;
    bool accepted_ = false;
    bool closing_ = false;
};

}  // namespace

template <class Protocol>
void run_ws_session(stream_type<Protocol> stream, server_context& ctx, connection_slot slot,
                    http_request request) {
    std::make_shared<ws_session<Protocol>>(std::move(stream), ctx, std::move(slot))
        ->run(std::move(request));
}

template void run_ws_session<net::ip::tcp>(stream_type<net::ip::tcp>, server_context&,
                                           connection_slot, http_request);
template void run_ws_session<net::local::stream_protocol>(stream_type<net::local::stream_protocol>,
                                                          server_context&, connection_slot,
                                                          http_request);

}  // namespace dh_api_server
