// The transport of dhctl: one HTTP/1.1 request, or a WebSocket session with
// requests and timers beside it, to a daemon over TCP on 127.0.0.1 or over
// its Unix socket.
//
// Every failure is a dhctl_error. Its kind says whose failure it is: the
// daemon answered with an error (code and message are the daemon's), the
// daemon could not be reached or did not answer in time (the message names
// the endpoint), or the command line was wrong.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

// A WebSocket session and, beside it, HTTP requests and timers, all served
// on one thread by run() until SIGINT or SIGTERM: what watch runs on.
class session {
  public:
    using message_handler = std::function<void(const std::string&)>;
    // `error` is null for a 200 answer (`body` is its body); otherwise it is
    // the daemon's error answer or the transport's failure.
    using answer_handler = std::function<void(const dhctl_error* error, const std::string& body)>;

    explicit session(const endpoint& ep);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Opens the WebSocket session and sends each request, within the
    // endpoint's time-out; run() passes every message to on_message.
    void open(const std::vector<std::string>& requests, message_handler on_message);
    // Closes the WebSocket session; requests and timers go on.
    void close_session();
    // Sends a GET on a connection of its own (with the endpoint's time-out);
    // run() calls `done` with its outcome.
    void get(const std::string& target, answer_handler done);
    // run() calls `f` once `delay` has passed.
    void after(std::chrono::milliseconds delay, std::function<void()> f);

    // Serves the session, requests and timers. Returns on SIGINT or SIGTERM
    // (cancelling what is under way) or when nothing is left to wait for;
    // throws what a handler threw, or when the WebSocket session ends
    // without close_session().
    void run();

  private:
    struct impl;
    template <typename Protocol>
    struct impl_on;
    std::unique_ptr<impl> impl_;
};

// Percent-encodes what a node path may hold beyond unreserved characters and
// '/'.
std::string encode_path(const std::string& path);

}  // namespace dhctl
