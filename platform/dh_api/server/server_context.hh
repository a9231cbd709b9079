// State shared by the listeners and sessions of one API server: the node
// database, the limits, the worker pool, the connection count and the
// registry of open sessions that shutdown closes.
//
// Lifetime: owned by api_server, outlives every session (sessions that are
// still referenced by pending handlers are destroyed with the worker pool and
// the io_context, which the server destroys before this context). Threading:
// every member function is thread-safe.
#pragma once

#include "platform/dh_api/device_handler_api.hh"
#include "platform/dh_api/dh_db.hh"
#include "platform/dh_api/server/metrics.hh"
#include "platform/dh_api/server/owner_lanes.hh"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace dh_api_server {

// Something shutdown must close: an HTTP, WebSocket or SSE session.
class closable {
  public:
    virtual ~closable() = default;
    // Callable from any thread; the session closes on its own executor.
    virtual void shutdown() = 0;
};

class server_context;

// One counted connection; the count drops when the slot is destroyed. Moves
// from the HTTP session to the WebSocket or SSE session that takes over.
class connection_slot {
  public:
    connection_slot() = default;
    explicit connection_slot(server_context* ctx) noexcept : ctx_(ctx) {}
    connection_slot(connection_slot&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
    connection_slot& operator=(connection_slot&& other) noexcept;
    connection_slot(const connection_slot&) = delete;
    connection_slot& operator=(const connection_slot&) = delete;
    ~connection_slot();

  private:
    server_context* ctx_ = nullptr;
};

class server_context {
  public:
    server_context(dh_db& db, std::string handler_name, const dh_api_limits& limits,
                   bool log_requests, boost::asio::thread_pool& workers);

    dh_db& db() const noexcept { return db_; }
    const std::string& handler_name() const noexcept { return handler_name_; }
    const dh_api_limits& limits() const noexcept { return limits_; }
    bool log_requests() const noexcept { return log_requests_; }
    boost::asio::thread_pool& workers() noexcept { return workers_; }
    owner_lanes& lanes() noexcept { return lanes_; }

    // Runs `work` in the lane of `node`'s owner, then `done` with the result
    // (on a worker thread). A full lane answers 503 -5 through `done` at
    // once. join: reads of the same node share one call.
    void run_on_worker(const std::shared_ptr<dh_db_leaf_node>& node, bool join,
                       owner_lanes::work_fn work, const owner_lanes::done_fn& done,
                       bool bounded = true);

    // A slot for a new connection, or false when the limit is reached; TCP
    // connections leave the Unix socket's reserve free. Logs the refusal at
    // most once a minute.
    bool try_open_connection(connection_slot& slot, bool unix_socket);
    std::size_t open_connections() const noexcept { return open_.load(); }

    // Sessions register once running; false when the server is shutting
    // down (the session then closes itself).
    bool register_session(const std::shared_ptr<closable>& session);
    void unregister_session(const closable* session);
    // Refuses new sessions and shuts down every registered one.
    void shutdown_sessions();
    bool shutting_down() const;
    // Accept sessions again (a new start()).
    void reset();

    std::uint64_t next_session_id() noexcept { return ++session_ids_; }

    server_metrics metrics;

  private:
    friend class connection_slot;
    void close_connection() noexcept { --open_; }

    dh_db& db_;
    const std::string handler_name_;
    const dh_api_limits limits_;
    const bool log_requests_;

    std::atomic<std::size_t> open_{0};
    std::mutex refusal_log_mutex_;
    std::chrono::steady_clock::time_point last_refusal_log_{};
    bool refusal_logged_ = false;

    mutable std::mutex sessions_mutex_;
    std::unordered_map<const closable*, std::weak_ptr<closable>> sessions_;
    bool shutting_down_ = false;

    std::atomic<std::uint64_t> session_ids_{0};
    boost::asio::thread_pool& workers_;
    // Last: its queued operations hold sessions, which unregister above.
    owner_lanes lanes_;
};

}  // namespace dh_api_server
