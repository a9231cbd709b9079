// The HTTP sessions of the server's two kinds of socket.
#include "api-server/http_session.hh"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace dh_api_server {

template <class Protocol>
void run_http_session(typename Protocol::socket socket, server_context& ctx, connection_slot slot,
                      bool metrics_only) {
    // The session must be owned by a shared pointer before run(), which calls shared_from_this().
    // The local pointer ends here, and pending handlers keep the session alive. Only TCP
    // connections get the Host check.
    std::make_shared<http_session<stream_type<Protocol>>>(
        stream_type<Protocol>(std::move(socket)), ctx, std::move(slot),
        std::is_same_v<Protocol, net::ip::tcp>, metrics_only)
        ->run();
}

// The template's body is in this source file, so each protocol used elsewhere needs an explicit
// instantiation here.
template void run_http_session<net::ip::tcp>(net::ip::tcp::socket, server_context&, connection_slot,
                                             bool);
template void run_http_session<net::local::stream_protocol>(net::local::stream_protocol::socket,
                                                            server_context&, connection_slot, bool);

}  // namespace dh_api_server
