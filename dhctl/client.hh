// The transport of dhctl: one HTTP/1.1 connection or one WebSocket session
// to a daemon, over TCP on 127.0.0.1 or over its Unix socket.
//
// Every failure is a dhctl_error with the code and message to print: the
// daemon's error object for an HTTP error answer, a negated errno for a
// transport failure.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dhctl {

struct dhctl_error : std::runtime_error {
    dhctl_error(int code_, const std::string& message) : std::runtime_error(message), code(code_) {}
    int code;
};

struct endpoint {
    std::string socket_path;  // Unix socket when not empty
    unsigned short port = 9500;
};

// A command may wait on a silent device for 30 s before it fails.
inline constexpr auto request_timeout = std::chrono::seconds(65);

// Sends one request; answers the body of a 200 answer. An error answer
// throws its code and message.
std::string request(const endpoint& ep, const std::string& method, const std::string& target,
                    const std::string& body = {});

// Opens a WebSocket session, sends each request, and calls on_message with
// every message until SIGINT or SIGTERM (returns normally) or until
// on_message throws or the session ends (throws).
void watch(const endpoint& ep, const std::vector<std::string>& requests,
           const std::function<void(const std::string&)>& on_message);

// Percent-encodes what a node path may hold beyond unreserved characters and
// '/'.
std::string encode_path(const std::string& path);

}  // namespace dhctl
