// HTTP/1.1 session: reads one request at a time (keep-alive), answers the
// node endpoints and the web console's files, and hands the connection over
// to a WebSocket or SSE session. Header and body limits are enforced by the
// parser before the data is buffered; an oversized body is refused as soon
// as its length is known.
//
// The session is a template on its stream, so that an in-memory stream
// drives the whole state machine (100-continue, HEAD, pipelining, linger)
// in tests and fuzzing; session_stream<Stream> gives what it needs of the
// stream beyond reading and writing.
//
// Lifetime: held by its pending handlers; registered with the server
// context while it runs, so that shutdown closes it. Threading: everything
// runs on the stream's executor (a strand for the server's sockets).
#pragma once

#include "api-server/api_ops.hh"
#include "api-server/console.hh"
#include "api-server/metrics.hh"
#include "api-server/sampler.hh"
#include "api-server/sessions.hh"
#include "platform/msg_log/msg_log.hh"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/span_body.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dh_api_server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using dh::api::dh_error;

// What a session needs of its stream beyond reading and writing: deadlines,
// closing, half-closing, cancelling a pending read, and the hand-over to a
// WebSocket or event-stream session. Specialised for the server's sockets
// below, and by tests for their in-memory streams.
template <class Stream>
struct session_stream;

template <class Protocol>
struct session_stream<stream_type<Protocol>> {
    using stream = stream_type<Protocol>;
    static void expires_after(stream& s, std::chrono::steady_clock::duration d) {
        s.expires_after(d);
    }
    static void expires_never(stream& s) { s.expires_never(); }
    static void close(stream& s) { s.close(); }
    static void shutdown_send(stream& s) {
        beast::error_code ec;
        s.socket().shutdown(net::socket_base::shutdown_send, ec);
    }
    static void cancel(stream& s) {
        beast::error_code ec;
        s.socket().cancel(ec);
    }
    static void run_websocket(stream&& s, server_context& ctx, connection_slot slot,
                              http_request request) {
        run_ws_session<Protocol>(std::move(s), ctx, std::move(slot), std::move(request));
    }
    static void run_events(stream&& s, server_context& ctx, connection_slot slot,
                           subscription_list nodes, std::optional<std::uint64_t> resume_after) {
        run_sse_session<Protocol>(std::move(s), ctx, std::move(slot), std::move(nodes),
                                  resume_after);
    }
};

inline bool is_http_error(const beast::error_code& ec) {
    return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

// Unread input after a final answer is drained for this long before the
// socket closes, so the client reads the answer rather than a reset.
inline constexpr auto linger_time = std::chrono::seconds(2);
inline constexpr std::size_t linger_max_bytes = std::size_t{1024} * 1024;
// What one read of the client watch takes in (a pipelined request).
inline constexpr std::size_t watch_bytes = 1024;

template <class Stream>
class http_session : public closable, public std::enable_shared_from_this<http_session<Stream>> {
    using ops = session_stream<Stream>;

  public:
    // `tcp`: the connection came over TCP, where Host names are checked.
    // `metrics_only`: it came to the metrics listener (route_metrics_only).
    http_session(Stream&& stream, server_context& ctx, connection_slot slot, bool tcp,
                 bool metrics_only = false)
        : stream_(std::move(stream)),
          executor_(stream_.get_executor()),
          ctx_(ctx),
          slot_(std::move(slot)),
          tcp_(tcp),
          metrics_only_(metrics_only),
          // Room for a full header and more; the parser's limits come first.
          buffer_(4 * ctx.limits().max_header_bytes + std::size_t{16} * 1024) {}

    ~http_session() override { ctx_.unregister_session(this); }

    void run() {
        if (!ctx_.register_session(this->shared_from_this())) {
            ops::close(stream_);
            return;
        }
        net::dispatch(executor_,
                      beast::bind_front_handler(&http_session::do_read, this->shared_from_this()));
    }

    void shutdown() override {
        net::post(executor_, [self = this->shared_from_this()] { self->on_shutdown(); });
    }

  private:
    void on_shutdown() {
        closing_ = true;
        if (handed_over_) return;
        ops::close(stream_);
    }

    void do_read() {
        if (closing_) return;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(ctx_.limits().max_header_bytes));
        parser_->body_limit(ctx_.limits().max_body_bytes);
        version_ = 11;
        keep_alive_ = true;
        head_ = false;
        ops::expires_after(stream_, ctx_.limits().idle_timeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            beast::bind_front_handler(&http_session::on_read_header, this->shared_from_this()));
    }

    // Errors of a read; true when the session is done with this connection.
    bool read_failed(const beast::error_code& ec) {
        if (!ec) return false;
        if (ec == http::error::header_limit) {
            refuse(431, dh_error(-7, "Request header too large"));
        } else if (ec == http::error::body_limit) {
            refuse(413, dh_error(-27, "Request body too large"));
        } else if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
            do_close();
        } else if (is_http_error(ec)) {
            refuse(400, dh_error(-22, "Malformed HTTP request: " + ec.message()));
        }
        // Anything else (timeout, reset, shutdown): the socket is done.
        return true;
    }

    void on_read_header(beast::error_code ec, std::size_t) {
        if (read_failed(ec)) return;
        auto& req = parser_->get();
        version_ = req.version();
        keep_alive_ = req.keep_alive();
        if (parser_->is_done()) return on_request();
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            ops::expires_after(stream_, ctx_.limits().idle_timeout);
            static const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(
                stream_, net::buffer(continue_line),
                beast::bind_front_handler(&http_session::on_continue, this->shared_from_this()));
            return;
        }
        do_read_body();
    }

    void on_continue(beast::error_code ec, std::size_t) {
        if (ec) return;
        do_read_body();
    }

    void do_read_body() {
        ops::expires_after(stream_, ctx_.limits().idle_timeout);
        http::async_read(
            stream_, buffer_, *parser_,
            beast::bind_front_handler(&http_session::on_read_body, this->shared_from_this()));
    }

    void on_read_body(beast::error_code ec, std::size_t) {
        if (read_failed(ec)) return;
        on_request();
    }

    void on_request() {
        http_request req = parser_->release();
        parser_.reset();
        if (ctx_.log_requests())
            request_line_ = std::string(req.method_string()) + " " + std::string(req.target());
        route(std::move(req));
    }

    void route(http_request req) {
        http_route route = metrics_only_ ? route_metrics_only(req) : route_http(req, tcp_);
        head_ = route.head;
        upgrade_required_ = route.upgrade_required;
        switch (route.kind) {
            case route_kind::answer:
                return respond(route.answer);
            case route_kind::metrics:
                return respond(metrics_result(ctx_));
            case route_kind::series:
                return respond(series_result(ctx_, route.op.path, route.series_prefix,
                                             static_cast<std::int64_t>(route.op.since),
                                             route.series_after));
            case route_kind::websocket:
                hand_over();
                ops::run_websocket(std::move(stream_), ctx_, std::move(slot_), std::move(req));
                return;
            case route_kind::events:
                return start_events(route);
            case route_kind::console:
                return respond_console(*route.asset, req);
            case route_kind::node:
                break;
        }
        node_op& op = route.op;
        if (auto error = resolve(ctx_.db(), op)) return respond(*error);
        if (auto refusal = ctx_.refuse_write(op, slot_.peer)) return respond(*refusal);
        if (!needs_worker(op))
            return respond(execute(ctx_.db(), ctx_.identity(), op, &ctx_.readings()));

        // The node may block on its hardware: in its owner's lane, off the
        // network threads; the answer comes back on this session's strand.
        // Meanwhile the connection is watched, so that an operation whose
        // client has gone is dropped before it starts.
        auto self = this->shared_from_this();
        auto gone = std::make_shared<std::atomic<bool>>(false);
        client_gone_ = gone;
        awaiting_ = true;
        ctx_.dispatch(
            std::make_shared<node_op>(std::move(op)), executor_,
            [self](const api_result& result) { self->on_result(result); },
            [gone] { return gone->load(std::memory_order_relaxed); }, slot_.peer);
        if (awaiting_) watch_client();
    }

    // Reads while an operation runs: an end of stream or an error means the
    // client has gone. Bytes that arrive (a pipelined request) are kept for
    // the next request, and the watch goes on while the buffer has room.
    void watch_client() {
        if (watching_ || result_ || buffer_.size() + watch_bytes > buffer_.max_size()) return;
        watching_ = true;
        ops::expires_never(stream_);
        stream_.async_read_some(
            buffer_.prepare(watch_bytes),
            beast::bind_front_handler(&http_session::on_watch, this->shared_from_this()));
    }

    void on_watch(beast::error_code ec, std::size_t n) {
        watching_ = false;
        buffer_.commit(n);
        if (ec && ec != net::error::operation_aborted) {
            // The client has gone: its operation is dropped if it has not
            // started, and its connection is freed now, not when the device
            // answers.
            if (client_gone_) client_gone_->store(true, std::memory_order_relaxed);
            closing_ = true;
            slot_ = connection_slot{};
            ops::close(stream_);
        }
        if (result_) {
            const api_result result = std::move(*result_);
            result_.reset();
            respond(result);
        } else if (!ec && awaiting_ && !closing_) {
            watch_client();  // a client that closes after a pipelined request is still seen
        }
    }

    void on_result(const api_result& result) {
        client_gone_.reset();
        awaiting_ = false;
        if (!watching_) return respond(result);
        // The watch's read must end before the answer is written and the
        // next request is read.
        result_ = result;
        ops::cancel(stream_);
    }

    void start_events(const http_route& route) {
        subscription_list nodes;
        for (const auto& p : route.event_paths) {
            auto node = dh_db::valid_path(p) ? ctx_.db().find_node(p) : nullptr;
            if (!node) return respond(not_found("No such node: " + p));
            if (!node->subscription_supported())
                return respond(error_result(405, dh_error(dh::api::operation_not_supported_code,
                                                          "Subscription not supported: " + p)));
            nodes.emplace_back(p, std::move(node));
        }
        // An id of another run, an unreadable one, one beyond the newest
        // number or one older than the history holds is a new subscription:
        // snapshots, then live events.
        std::optional<std::uint64_t> resume_after;
        if (route.last_event_id)
            resume_after = parse_event_id(*route.last_event_id, ctx_.db().run_id(),
                                          ctx_.db().last_sequence(), ctx_.db().evicted_through());
        if (ctx_.log_requests())
            MSG_LOG(msg_log::debug, "dh_api") << request_line_ << " 200 (event stream)";
        hand_over();
        ops::run_events(std::move(stream_), ctx_, std::move(slot_), std::move(nodes), resume_after);
    }

    void hand_over() {
        handed_over_ = true;
        ctx_.unregister_session(this);
    }

    // A final answer to a request that could not be read completely.
    void refuse(unsigned int status, const dh_error& error) {
        keep_alive_ = false;
        respond(error_result(status, error), true);
    }

    void respond(const api_result& result, bool linger = false) {
        if (closing_) return;
        if (ctx_.log_requests())
            MSG_LOG(msg_log::debug, "dh_api") << request_line_ << " " << result.status;
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(result.status), version_);
        res->set(http::field::server, "dh_api");
        res->set(http::field::content_type, result.content_type);
        ctx_.metrics.answered(result.status);
        if (upgrade_required_) res->set(http::field::sec_websocket_version, "13");
        upgrade_required_ = false;
        res->keep_alive(keep_alive_);
        res->body() = http_body(result);
        res->prepare_payload();
        if (head_) {
            // The answer's header alone: a body would be read as the next
            // answer by a keep-alive client.
            head_ = false;
            auto header_only =
                std::make_shared<http::response<http::empty_body>>(res->result(), res->version());
            for (const auto& field : *res) header_only->set(field.name_string(), field.value());
            return send(std::move(header_only), linger);
        }
        send(std::move(res), linger);
    }

    // The values of every `field` header of `req`, joined by commas.
    static std::string joined(const http_request& req, http::field field) {
        std::string out;
        for (auto [it, end] = req.equal_range(field); it != end; ++it) {
            if (!out.empty()) out += ',';
            out.append(it->value().data(), it->value().size());
        }
        return out;
    }

    // A console file: its gzip bytes as they are in the program when the
    // client accepts them, else inflated here; 304 when the client's copy
    // is current. The static bytes are sent in place, not copied.
    void respond_console(const console_asset& asset, const http_request& req) {
        if (closing_) return;
        const bool gzip = accepts_gzip(joined(req, http::field::accept_encoding));
        const bool current = req.count(http::field::if_none_match) != 0 &&
                             etag_matches(joined(req, http::field::if_none_match), asset.etag);
        std::optional<std::string> identity;
        if (!current && !head_ && !gzip) {
            identity = gunzip(asset.gzip, asset.size);
            if (!identity)
                return respond(error_result(
                    500, dh_error(-5, "Console file damaged: " + std::string(asset.path))));
        }
        const bool head = std::exchange(head_, false);
        const auto status = current ? http::status::not_modified : http::status::ok;
        if (ctx_.log_requests())
            MSG_LOG(msg_log::debug, "dh_api")
                << request_line_ << " " << static_cast<unsigned int>(status);
        ctx_.metrics.answered(static_cast<unsigned int>(status));
        const auto prepare = [&](auto& res) {
            res.set(http::field::server, "dh_api");
            set_console_headers(res.base(), asset, gzip);
            res.keep_alive(keep_alive_);
        };
        if (current || head) {
            auto res = std::make_shared<http::response<http::empty_body>>(status, version_);
            prepare(*res);
            // HEAD: the length the GET answer's body has.
            if (!current) res->content_length(gzip ? asset.gzip.size() : asset.size);
            return send(std::move(res), false);
        }
        if (gzip) {
            auto res = std::make_shared<http::response<http::span_body<const unsigned char>>>(
                status, version_);
            prepare(*res);
            res->body() = {asset.gzip.data(), asset.gzip.size()};
            res->prepare_payload();
            return send(std::move(res), false);
        }
        auto res = std::make_shared<http::response<http::string_body>>(status, version_);
        prepare(*res);
        res->body() = std::move(*identity);
        res->prepare_payload();
        send(std::move(res), false);
    }

    template <class Response>
    void send(std::shared_ptr<Response> res, bool linger) {
        res_ = res;
        ops::expires_after(stream_, ctx_.limits().idle_timeout);
        http::async_write(
            stream_, *res,
            beast::bind_front_handler(&http_session::on_write, this->shared_from_this(),
                                      !res->keep_alive(), linger));
    }

    void on_write(bool close, bool linger, beast::error_code ec, std::size_t) {
        res_.reset();
        if (ec) return;
        if (linger) return do_linger();
        if (close) return do_close();
        do_read();
    }

    void do_close() { ops::shutdown_send(stream_); }

    // Half-closes, then drains what the client still sends until it closes
    // too (or for a short while).
    void do_linger() {
        do_close();
        ops::expires_after(stream_, linger_time);
        do_drain();
    }

    void do_drain() {
        stream_.async_read_some(
            net::buffer(drain_),
            beast::bind_front_handler(&http_session::on_drain, this->shared_from_this()));
    }

    void on_drain(beast::error_code ec, std::size_t n) {
        drained_ += n;
        if (ec || closing_ || drained_ > linger_max_bytes) return;
        do_drain();
    }

    Stream stream_;
    net::any_io_executor executor_;
    server_context& ctx_;
    connection_slot slot_;
    const bool tcp_;
    const bool metrics_only_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<void> res_;
    std::string request_line_;
    unsigned int version_ = 11;
    bool keep_alive_ = true;
    bool head_ = false;              // the request was a HEAD: no body in the answer
    bool upgrade_required_ = false;  // a 426 names the WebSocket version
    bool closing_ = false;
    bool handed_over_ = false;
    std::shared_ptr<std::atomic<bool>> client_gone_;  // of the operation in a lane
    std::optional<api_result> result_;                // an answer waiting for the watch to end
    bool watching_ = false;
    bool awaiting_ = false;  // an operation in a lane has not answered yet
    std::array<char, 4096> drain_{};
    std::size_t drained_ = 0;
};

}  // namespace dh_api_server
