// The device-handler API object: owns a handler's node database and serves it
// to clients (HTTP/JSON, WebSocket and Server-Sent Events) on 127.0.0.1:port
// and on a Unix-domain socket.
//
// Lifetime: built once by a daemon's entry; handlers register their nodes in
// get_db() before start(). start() blocks the calling thread while serving and
// returns after SIGTERM or SIGINT, or after stop() from any thread, once
// listeners and sessions are closed and the Unix socket is removed.
#pragma once

#include "platform/dh_api/device_metrics.hh"
#include "platform/dh_api/dh_db.hh"
#include "platform/dh_api/serial_line_metrics.hh"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// Limits, access rule and version of the server. The defaults are the
// documented ones (docs/api.md); tests shorten them.
struct dh_api_limits {
    std::size_t max_header_bytes = std::size_t{8} * 1024;  // larger: 431
    std::size_t max_body_bytes = std::size_t{64} * 1024;   // larger: 413, refused before reading
    std::size_t max_ws_message_bytes = std::size_t{64} * 1024;  // larger: close 1009
    std::size_t max_connections = 256;                          // more are closed at accept
    std::size_t unix_reserved_connections = 16;  // of those, only for the Unix socket
    // Connections to the metrics listener (--metrics-listen), counted apart:
    // a host that reaches only that port cannot take the API's.
    std::size_t max_metrics_connections = 8;
    std::chrono::milliseconds idle_timeout{60000};   // idle HTTP connection, any read or write
    std::chrono::milliseconds ping_interval{15000};  // WebSocket ping / SSE comment
    std::size_t max_queued_messages = 1000;          // per session, then disconnect
    std::size_t max_queued_bytes = std::size_t{1024} * 1024;  // per session, then disconnect
    std::size_t max_ws_requests_in_flight = 64;               // per WebSocket session
    unsigned int io_threads = 1;                              // network threads
    // Operations that reach a node's owner run on one thread per owner (a
    // device), in order; this many wait per owner, then 503 -5.
    std::size_t max_lane_queue = 64;
    // Of those, a quarter is kept for operations from the Unix socket, so
    // that TCP clients cannot fill a device's queue for them.
    // Access: writes (configuration, commands) over TCP need the daemon's
    // user, root or the Unix socket's group, as over the Unix socket; true
    // lets every local TCP client write.
    bool tcp_writes_any = false;
    // Readings under data/ (numbers and bools read from the device on each
    // get) are sampled this often and their recent samples kept for
    // /v1/series and /metrics; 0 turns sampling off. The daemons' default
    // is default_sample_interval.
    std::chrono::milliseconds sample_interval{0};
    static constexpr std::chrono::milliseconds default_sample_interval{5000};
    // The daemon's version, as its --version prints it: the member
    // "version" of /v1/health and the label of dh_build_info on /metrics.
    // The daemons give the build's version (dh_version); the server itself
    // knows none, and answers an empty string when given none.
    std::string version;
    // Where /metrics is also served, alone and read-only, for a scraper on
    // another host: a numeric IPv4 or IPv6 address and a port (0 picks a
    // free one, see metrics_port()). Nothing else is served there, so the
    // Host names of the API's listeners are not checked. Off while the
    // address is empty.
    std::string metrics_address;
    unsigned int metrics_port = 0;
};

class device_handler_api {
  public:
    // handler_path: e.g. "/tmp/device_handlers/lumo". When the environment
    // variable DEVICE_HANDLERS_DIR is set, the socket is created in that
    // folder instead, under the same file name. The handler's name in
    // /v1/health is that file name. port: TCP port on 127.0.0.1 (0 picks a
    // free one, see port()). log_requests: log every request at severity 7.
    device_handler_api(const std::string& handler_path, unsigned int port, bool log_requests,
                       const dh_api_limits& limits = dh_api_limits{});
    ~device_handler_api();
    device_handler_api(const device_handler_api&) = delete;
    device_handler_api& operator=(const device_handler_api&) = delete;

    dh_db& get_db() noexcept;

    // What the server knows of the serial line `device` (its path) that the
    // nodes of `owner` (the device object they are bound to) talk over: the
    // daemon reports each exchange to it. While the line does not answer,
    // the operations queued for `owner` are answered at once instead of
    // waiting for a give-up each. Call before start().
    std::shared_ptr<dh_metrics::serial_line_metrics> serial_line(
        const std::string& device, const std::weak_ptr<const void>& owner);

    // What the server knows of the device file at `path` that is not a
    // serial line (a GPIO device): the daemon reports each failed request
    // to it. One object per path. Call before start().
    std::shared_ptr<dh_metrics::device_metrics> device(const std::string& path);

    // Serves until SIGTERM/SIGINT or stop(). Throws dh_error when it cannot
    // start: a path at the socket that is not a socket (or a symbolic link),
    // a live daemon on the socket, a port in use, a socket folder that is not
    // a directory of the daemon's user closed to others. Logged as well.
    void start();
    // Makes start() return; callable from any thread, also before start().
    void stop();
    // Called once, on the network thread, as soon as the stop begins (a
    // signal or stop()), before start() waits for the device operations
    // under way: a handler stops its own device work there, so that it
    // starts no exchange with a device after the one the server waits for.
    // Call before start().
    void on_stopping(std::function<void()> f);

    // The socket file actually used, and the TCP port actually bound (valid
    // once start() is serving; wait_until_serving() waits for that). With
    // port 0 the system picks a free port; the serving log line names it.
    std::string socket_path() const;
    unsigned int port() const;
    // The port of the metrics listener (dh_api_limits::metrics_address),
    // once serving; 0 when there is none.
    unsigned int metrics_port() const;
    // Blocks until start() is serving (true) or has failed or ended (false).
    bool wait_until_serving();

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};
