// The transport of dhctl: one HTTP/1.1 connection or one WebSocket session
// to a daemon, over TCP on 127.0.0.1 or over its Unix socket.
//
// Every failure is a dhctl_error. Its kind says whose failure it is: the
// daemon answered with an error (code and message are the daemon's), the
// daemon could not be reached or did not answer in time (the message names
// the endpoint), or the command line was wrong.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dhctl {

enum class failure {
    daemon = 1,     // the daemon answered with an error
    usage = 2,      // the command line is wrong
    transport = 3,  // the daemon could not be reached or did not answer in time
};

struct dhctl_error : std::runtime_error {
    dhctl_error(failure kind_, int code_, const std::string& message)
        : std::runtime_error(message), kind(kind_), code(code_) {}
    failure kind;
    int code;  // the daemon's code (failure::daemon), else 0
};

struct endpoint {
    std::string socket_path;  // Unix socket when not empty
    unsigned short port = 9500;
    // Whole time a request may take, connecting included; for watch, the time
    // to open the session.
    std::chrono::milliseconds timeout{40000};

    // "127.0.0.1:9500" or the socket path.
    std::string name() const;
};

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
