// Who holds a TCP port: for the message of a start that finds its port taken.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>

namespace dh_api_server {

// " (held by process PID (NAME) of user UID)", " (held by a socket of user
// UID)" when the process cannot be seen (another user's, or hidden from this
// service), or "" when no listening socket on `port` is found. Reads the
// kernel's socket tables and the processes' descriptors, within bounds.
std::string port_holder(const boost::asio::ip::address& address, unsigned short port);

}  // namespace dh_api_server
