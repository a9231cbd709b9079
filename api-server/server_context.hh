// State shared by the listeners and sessions of one API server: the node
// database, the limits, the devices' lanes, the connection count, the
// registry of open sessions that shutdown closes, and the figures of the
// metrics page.
//
// Lifetime: owned by api_server, outlives every session (sessions that are
// still referenced by pending handlers are destroyed with the lanes and the
// io_context, which the server destroys before this context). Threading:
// every member function is thread-safe.
#pragma once

#include "api-server/metrics.hh"
#include "api-server/owner_lanes.hh"
#include "api-server/peer_access.hh"
#include "api-server/sampler.hh"
#include "api-server/serial_metrics.hh"
#include "platform/dh_api/device_handler_api.hh"
#include "platform/dh_api/dh_db.hh"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
// The slot also carries who the client is (for the access rule); a slot made
// without a server is a connection inside the process (tests, fuzzing).
class connection_slot {
  public:
    connection_slot() = default;
    explicit connection_slot(std::atomic<std::size_t>* count) noexcept : count_(count) {}
    connection_slot(connection_slot&& other) noexcept
        : peer(std::move(other.peer)), count_(other.count_) {
        other.count_ = nullptr;
    }
    connection_slot& operator=(connection_slot&& other) noexcept;
    connection_slot(const connection_slot&) = delete;
    connection_slot& operator=(const connection_slot&) = delete;
    ~connection_slot();
    // Gives the connection back before the holder goes (its socket is
    // closed, its object still waits for a lane); the peer stays known.
    void release() noexcept;

    peer_identity peer;

  private:
    std::atomic<std::size_t>* count_ = nullptr;  // the server's count it holds one of
};

class server_context {
  public:
    server_context(dh_db& db, std::string handler_name, const dh_api_limits& limits,
                   bool log_requests);

    dh_db& db() const noexcept { return db_; }
    const std::string& handler_name() const noexcept { return identity_.handler; }
    // The handler's name and the daemon's version (limits().version).
    const server_identity& identity() const noexcept { return identity_; }
    const dh_api_limits& limits() const noexcept { return limits_; }
    bool log_requests() const noexcept { return log_requests_; }
    owner_lanes& lanes() noexcept { return lanes_; }
    const owner_lanes& lanes() const noexcept { return lanes_; }
    serial_line_registry& serial_lines() noexcept { return serial_lines_; }
    const serial_line_registry& serial_lines() const noexcept { return serial_lines_; }
    access_policy& access() noexcept { return access_; }
    node_readings& readings() noexcept { return readings_; }
    node_sampler& sampler() noexcept { return sampler_; }
    const node_sampler& sampler() const noexcept { return sampler_; }
    const node_readings& readings() const noexcept { return readings_; }

    // The one road of an operation from a session to a node, for HTTP and
    // WebSocket alike. `work` runs at once when `node` is null (nothing in
    // it reaches an owner), else in the lane of `node`'s owner; then
    // `on_result` gets its result: at once, or posted to `executor` (the
    // session's). A lane that is full or whose line does not answer
    // answers 503 -5 at once. join: reads of the same node share one call.
    // gone: true once the client has gone; the operation is then dropped if
    // it has not started. options: a subscription needs no line, and an
    // operation from the Unix socket has a share of the queue of its own
    // (see owner_lanes::submit; `bounded` is always true here).
    void dispatch(const std::shared_ptr<dh_db_leaf_node>& node, bool join,
                  owner_lanes::work_fn work, const boost::asio::any_io_executor& executor,
                  const std::function<void(const api_result&)>& on_result,
                  owner_lanes::gone_fn gone, owner_lanes::submit_options options = {});
    // The refusal of an operation that changes the board (a write or a reset)
    // from a client the access rule does not let write; nothing otherwise.
    std::optional<api_result> refuse_write(const node_op& op, peer_identity& peer);
    // Gives a resolved operation what it asks of the server while it runs
    // (the state of the devices' lines, for listings).
    void prepare(node_op& op);
    // A resolved node operation on the same road (prepared here), for the
    // client `peer`. A single read's failed answer counts as a failed read
    // of its node (the metrics page) once per client answered, whether the
    // read ran, joined another, was refused at once or failed with the
    // queue after a give-up.
    void dispatch(const std::shared_ptr<node_op>& op, const boost::asio::any_io_executor& executor,
                  const std::function<void(const api_result&)>& on_result,
                  owner_lanes::gone_fn gone, const peer_identity& peer);
    // The options of an operation from `peer`.
    static owner_lanes::submit_options options_for(const peer_identity& peer,
                                                   bool needs_line = true) noexcept {
        return {.bounded = true,
                .needs_line = needs_line,
                .reserved_share = peer.from == peer_identity::source::unix_socket};
    }
    // Clean-up in the lane of `node`'s owner that must not be lost (past the
    // queue limit and the line's state); no answer.
    void run_cleanup(const std::shared_ptr<dh_db_leaf_node>& node, owner_lanes::work_fn work);

    // Where a connection comes in; each has its limit (dh_api_limits).
    enum class listener { unix_socket, tcp, metrics };
    // A slot for a new connection, or false when the limit is reached; TCP
    // connections leave the Unix socket's reserve free, and the metrics
    // listener's are counted apart. Logs the refusal at most once a minute.
    bool try_open_connection(connection_slot& slot, listener from);
    // The API's connections (the metrics listener's are not among them).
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
    // `on_result`, counting the failure of a single read first.
    std::function<void(const api_result&)> counting_read_failures(
        const node_op& op, const std::function<void(const api_result&)>& on_result);

    dh_db& db_;
    const server_identity identity_;
    const dh_api_limits limits_;
    const bool log_requests_;

    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> metrics_open_{0};
    std::mutex refusal_log_mutex_;
    std::chrono::steady_clock::time_point last_refusal_log_{};
    bool refusal_logged_ = false;

    mutable std::mutex sessions_mutex_;
    std::unordered_map<const closable*, std::weak_ptr<closable>> sessions_;
    bool shutting_down_ = false;

    std::atomic<std::uint64_t> session_ids_{0};
    serial_line_registry serial_lines_;
    node_readings readings_;
    access_policy access_;
    // Reads through the lanes below; its reads hold only itself.
    node_sampler sampler_;
    // Last: its queued operations hold sessions, which unregister above.
    owner_lanes lanes_;
};

}  // namespace dh_api_server
