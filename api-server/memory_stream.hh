// The HTTP session over an in-memory stream (Beast's test stream): tests and
// the fuzz target drive the session's whole state machine with it, without
// sockets.
//
//     memory_stream client(ioc.get_executor()), server(ioc.get_executor());
//     client.connect(server);
//     server.append(request_bytes);
//     server.close_remote();  // the client has sent everything
//     start_memory_session(std::move(server), ctx, tcp);
//     ... run ioc; client.str() holds the answers
//
// The stream has no deadlines and cannot cancel a read or close one
// direction only: a watch of the client ends with the client's next bytes or
// its end, and a half-close closes the stream (the client still reads all
// that was sent). The hand-over to a WebSocket or event stream closes the
// connection: those sessions run on the server's sockets.
#pragma once

#include "api-server/http_session.hh"

#include <boost/beast/_experimental/test/stream.hpp>

#include <chrono>
#include <memory>

namespace dh_api_server {

using memory_stream = boost::beast::test::stream;

template <>
struct session_stream<memory_stream> {
    static void expires_after(memory_stream&, std::chrono::steady_clock::duration) {}
    static void expires_never(memory_stream&) {}
    static void close(memory_stream& s) { s.close(); }
    static void shutdown_send(memory_stream& s) { s.close(); }
    static void cancel(memory_stream&) {}
    static void run_websocket(memory_stream&& s, server_context&, connection_slot, http_request) {
        s.close();
    }
    static void run_events(memory_stream&& s, server_context&, connection_slot, subscription_list,
                           std::optional<std::uint64_t>) {
        s.close();
    }
};

// Starts a session on `stream`; the result expires once the session has
// ended (its last handler has run).
inline std::weak_ptr<void> start_memory_session(memory_stream&& stream, server_context& ctx,
                                                bool tcp, bool metrics_only = false) {
    auto session = std::make_shared<http_session<memory_stream>>(
        std::move(stream), ctx, connection_slot{}, tcp, metrics_only);
    session->run();
    return session;
}

}  // namespace dh_api_server
