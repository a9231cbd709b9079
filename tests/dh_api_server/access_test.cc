// Who is at the other end of a connection: the owner of a TCP client's
// socket, from the kernel's socket diagnostics and from its socket table
// (the fallback where the diagnostics are missing), on both loopback
// addresses; and the access rule's answer for each kind of client.
#include "api-server/peer_access.hh"
#include "api-server/port_holder.hh"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace dh_api_server;

TEST(PeerAccess, TheOwnerOfATcpClientsSocketIsFoundBothWays) {
    for (const auto& address : {net::ip::address(net::ip::address_v4::loopback()),
                                net::ip::address(net::ip::address_v6::loopback())}) {
        SCOPED_TRACE(address.to_string());
        net::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(address, 0));
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        const auto client_end = server.remote_endpoint();
        const auto server_end = server.local_endpoint();

        EXPECT_EQ(tcp_socket_owner(client_end, server_end), ::geteuid());
        EXPECT_EQ(tcp_socket_owner_from_table(client_end, server_end), ::geteuid());
        // The server's own end is no client.
        const tcp::endpoint nobody(address, 1);
        EXPECT_EQ(tcp_socket_owner(nobody, server_end), std::nullopt);
        EXPECT_EQ(tcp_socket_owner_from_table(nobody, server_end), std::nullopt);

        access_policy group_only;
        auto peer = tcp_peer(client_end, server_end);
        EXPECT_TRUE(group_only.may_write(peer));  // this process's own user
        auto stranger = tcp_peer(nobody, server_end);
        EXPECT_FALSE(group_only.may_write(stranger));

        // A client that closed its end owns nothing: the kernel still lists
        // the socket (FIN-WAIT, then TIME-WAIT once the server closes too,
        // listed as root's), but no process holds it, and a write it left
        // behind is not let through on that owner.
        client.close();
        char byte = 0;
        boost::system::error_code ec;
        server.read_some(net::buffer(&byte, 1), ec);
        ASSERT_EQ(ec, net::error::eof);
        for (const char* state : {"closed by the client", "closed by both"}) {
            SCOPED_TRACE(state);
            EXPECT_EQ(tcp_socket_owner(client_end, server_end), std::nullopt);
            EXPECT_EQ(tcp_socket_owner_from_table(client_end, server_end), std::nullopt);
            auto gone = tcp_peer(client_end, server_end);
            EXPECT_FALSE(access_policy().may_write(gone));
            server.close();
        }
        access_policy any(true);
        stranger.may_write.reset();
        EXPECT_TRUE(any.may_write(stranger));
    }
}

}  // namespace
