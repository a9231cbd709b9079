// The transport of dhctl: one HTTP/1.1 request, or an event stream with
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
    // Whole time a request may take, connecting included; for an event
    // stream, the time until the daemon's answer.
    std::chrono::milliseconds timeout{40000};

    // "127.0.0.1:9500" or the socket path.
    std::string name() const;
};

// Sends one request; answers the body of a 200 answer. An error answer
// throws its code and message.
std::string request(const endpoint& ep, const std::string& method, const std::string& target,
                    const std::string& body = {});

// One event of an event stream: its "id:" (empty for a snapshot), "event:"
// and "data:" fields.
struct stream_event {
    std::string id;
    std::string type;
    std::string data;
};

// An event stream (Server-Sent Events) and, beside it, HTTP requests and
// timers, all served on one thread by run() until SIGINT or SIGTERM: what
// watch runs on.
class session {
  public:
    // `error` is null for a 200 answer (`body` is its body); otherwise it is
    // the daemon's error answer or the transport's failure.
    using answer_handler = std::function<void(const dhctl_error* error, const std::string& body)>;
    using event_handler = std::function<void(const stream_event&)>;
    // Why the stream ended or could not be opened: the daemon's error answer
    // (failure::daemon) or the transport's failure, an end of stream included.
    using end_handler = std::function<void(const dhctl_error&)>;

    // A stream that delivers nothing, not even a comment, for this long has
    // lost its daemon: the daemon sends a comment every 15 s.
    static constexpr std::chrono::seconds stream_idle_limit{45};

    explicit session(const endpoint& ep);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Opens the event stream GET `target`, with the header Last-Event-ID
    // when `last_event_id` is not empty, within the endpoint's time-out.
    // run() calls on_open once the daemon answered 200, on_event for each
    // event, and on_end once when the stream ends or cannot be opened. A
    // stream already open is closed first, without its on_end.
    void open_stream(const std::string& target, const std::string& last_event_id,
                     std::function<void()> on_open, event_handler on_event, end_handler on_end);
    // Closes the stream without calling its on_end; requests and timers go on.
    void close_stream();
    // Sends a GET on a connection of its own (with the endpoint's time-out);
    // run() calls `done` with its outcome.
    void get(const std::string& target, answer_handler done);
    // run() calls `f` once `delay` has passed.
    void after(std::chrono::milliseconds delay, std::function<void()> f);

    // Serves the stream, requests and timers. Returns on SIGINT or SIGTERM
    // (cancelling what is under way) or when nothing is left to wait for;
    // throws what a handler threw.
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
