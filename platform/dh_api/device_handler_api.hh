// The device-handler API object: owns a handler's node database and serves it
// to clients (HTTP/JSON, WebSocket and Server-Sent Events) on 127.0.0.1:port
// and on a Unix-domain socket.
//
// Lifetime: built once by a daemon's entry; handlers register their nodes in
// get_db() before start(). start() blocks the calling thread while serving and
// returns after SIGTERM or SIGINT, or after stop() from any thread, once
// listeners and sessions are closed and the Unix socket is removed.
#pragma once

#include "platform/dh_api/dh_db.hh"

#include <memory>
#include <string>

class device_handler_api {
  public:
    // handler_path: e.g. "/tmp/device_handlers/lumo". When the environment
    // variable DEVICE_HANDLERS_DIR is set, the socket is created in that
    // folder instead, under the same file name. The handler's name in
    // /v1/health is that file name. port: TCP port on 127.0.0.1 (0 picks a
    // free one, see port()). log_requests: log every request at severity 7.
    device_handler_api(const std::string& handler_path, unsigned int port, bool log_requests);
    ~device_handler_api();
    device_handler_api(const device_handler_api&) = delete;
    device_handler_api& operator=(const device_handler_api&) = delete;

    dh_db& get_db() noexcept;

    // Serves until SIGTERM/SIGINT or stop().
    void start();
    // Makes start() return; callable from any thread, also before start().
    void stop();

    // The socket file actually used, and the TCP port actually bound (valid
    // once start() is serving; wait_until_serving() waits for that).
    std::string socket_path() const;
    unsigned int port() const;
    // Blocks until start() is serving (true) or has failed or ended (false).
    bool wait_until_serving();

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};
