// The kernel's tables of TCP sockets (/proc/net/tcp and tcp6): who holds a
// port, and who owns one end of a connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include <optional>
#include <string>

namespace dh_api_server {

// " (held by process PID (NAME) of user UID)", " (held by a socket of user
// UID)" when the process cannot be seen (another user's, or hidden from this
// service), or "" when no listening socket on `port` is found. Reads the
// kernel's socket tables and the processes' descriptors, within bounds.
std::string port_holder(const boost::asio::ip::address& address, unsigned short port);

// The user that owns the TCP socket whose own end is `local` and whose peer
// is `remote`, from the socket table; nothing when it is not there or no
// process holds it any more (closed by its owner).
std::optional<uid_t> tcp_socket_owner_from_table(const boost::asio::ip::tcp::endpoint& local,
                                                 const boost::asio::ip::tcp::endpoint& remote);

}  // namespace dh_api_server
