#include "dhctl/client.hh"

#include <rapidjson/document.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>

namespace dhctl {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;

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

// The daemon's {"error": {"code", "message"}}, or the status line when the
// body is not one.
dhctl_error answer_error(unsigned int status, const std::string& body) {
    rapidjson::Document doc;
    doc.Parse(body.data(), body.size());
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
void run(net::io_context& io, const endpoint& ep, bool connecting, Initiate&& initiate) {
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
    run(io, ep, true, [&](auto handler) { stream.async_connect(target_ep, handler); });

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
    run(io, ep, false, [&](auto handler) { http::async_write(stream, req, handler); });

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{64} * 1024 * 1024);
    stream.expires_at(deadline);
    run(io, ep, false, [&](auto handler) { http::async_read(stream, buffer, parser, handler); });
    auto res = parser.release();
    if (res.result() != http::status::ok) throw answer_error(res.result_int(), res.body());
    return std::move(res.body());
}

template <typename Protocol>
void watch_on(const endpoint& ep, const typename Protocol::endpoint& target_ep,
              const std::vector<std::string>& requests,
              const std::function<void(const std::string&)>& on_message) {
    net::io_context io;
    websocket::stream<beast::basic_stream<Protocol>> ws(io);
    auto& lowest = beast::get_lowest_layer(ws);
    const auto deadline = std::chrono::steady_clock::now() + ep.timeout;
    lowest.expires_at(deadline);
    run(io, ep, true, [&](auto handler) { lowest.async_connect(target_ep, handler); });
    lowest.expires_at(deadline);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::user_agent, "dhctl"); }));
    run(io, ep, false, [&](auto handler) { ws.async_handshake("localhost", "/v1/ws", handler); });
    lowest.expires_never();
    // The daemon pings an idle session every 15 s: three missed pings mean
    // it is gone.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = std::chrono::seconds(45);
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    for (const auto& r : requests) {
        ws.text(true);
        run(io, ep, false, [&](auto handler) { ws.async_write(net::buffer(r), handler); });
    }

    bool interrupted = false;
    std::exception_ptr failure;
    beast::error_code read_error;
    net::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const beast::error_code& ec, int) {
        if (ec) return;
        interrupted = true;
        ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
    });
    beast::flat_buffer buffer;
    std::function<void()> read_next = [&] {
        ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                read_error = ec;
                signals.cancel();
                return;
            }
            try {
                on_message(beast::buffers_to_string(buffer.data()));
            } catch (...) {
                failure = std::current_exception();
                signals.cancel();
                ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
                return;
            }
            buffer.consume(buffer.size());
            read_next();
        });
    };
    read_next();
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (interrupted) return;
    if (read_error == websocket::error::closed)
        throw dhctl_error(failure::transport, 0,
                          "The daemon at " + ep.name() + " closed the session");
    throw transport_error(ep, read_error, false);
}

}  // namespace

std::string endpoint::name() const {
    return socket_path.empty() ? "127.0.0.1:" + std::to_string(port) : socket_path;
}

std::string request(const endpoint& ep, const std::string& method, const std::string& target,
                    const std::string& body) {
    if (!ep.socket_path.empty())
        return request_on<net::local::stream_protocol>(
            ep, net::local::stream_protocol::endpoint(ep.socket_path), method, target, body);
    return request_on<net::ip::tcp>(
        ep, net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), ep.port), method, target,
        body);
}

void watch(const endpoint& ep, const std::vector<std::string>& requests,
           const std::function<void(const std::string&)>& on_message) {
    if (!ep.socket_path.empty())
        return watch_on<net::local::stream_protocol>(
            ep, net::local::stream_protocol::endpoint(ep.socket_path), requests, on_message);
    watch_on<net::ip::tcp>(ep,
                           net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), ep.port),
                           requests, on_message);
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
