// The /metrics page: the API server's figures in the Prometheus text
// exposition format (version 0.0.4), for monitoring systems.
//
// It shows, without calling any node's owner (so never a serial exchange):
//   - dh_node_value{path}: every data, status and alarm node holding a number
//     or a bool (as 0/1): what a constant or status value holds (a status
//     value's is the one it published last), the last change a polled value
//     published, or the last value the sampler or a client read from a
//     read-through node; a node whose last read failed, or that has not been
//     read yet, is left out;
//   - dh_node_read_errors_total{path}: failed reads of those nodes (an error
//     event of a polled node, a failed sample or client read of a
//     read-through node);
//   - dh_node_sample_age_seconds{path}: for a sampled reading, the seconds
//     since its last sample that read a value; the sampler's interval and
//     rounds;
//   - the server's counters (server_metrics) and its open connections, the
//     events published;
//   - the serial lines' counters (serial_line_registry) and the failed
//     requests of the other device files (device_registry);
//   - dh_build_info{version,handler}: always 1, the labels name the
//     daemon's version and its handler;
//   - process figures: start time, CPU time, resident memory, open
//     descriptors, threads.
//
// Threading: every function is thread-safe.
#pragma once

#include "api-server/api_ops.hh"
#include "platform/dh_api/dh_db.hh"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace dh_api_server {

class server_context;

// Counters of one API server.
class server_metrics {
  public:
    // Finds when this process started, once.
    server_metrics();

    void connection_refused() noexcept { refused_.fetch_add(1, std::memory_order_relaxed); }
    // An HTTP answer with this status.
    void answered(unsigned int status) noexcept;
    // A WebSocket or SSE session disconnected because its queue overflowed.
    void subscriber_dropped() noexcept { dropped_.fetch_add(1, std::memory_order_relaxed); }

    std::uint64_t connections_refused() const noexcept { return refused_.load(); }
    std::uint64_t subscribers_dropped() const noexcept { return dropped_.load(); }
    // Answers by status, for statuses 100 to 599 that occurred.
    std::array<std::uint64_t, 500> answers() const noexcept;
    // When the process started, in seconds since the epoch by the clock as
    // it is now; nothing when /proc did not tell.
    std::optional<double> process_start() const;

  private:
    std::optional<double> start_since_boot_;
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::array<std::atomic<std::uint64_t>, 500> answers_{};  // index: status - 100
};

// What clients last read from nodes that keep no value of their own (they
// read through to their owner), and how often such reads failed. Keyed by
// node, so several servers in one process keep apart. At most max_nodes
// nodes are kept; entries of nodes that are gone are dropped. One per
// server.
class node_readings {
  public:
    static constexpr std::size_t max_nodes = 4096;

    // A client read `value` (the node's value, not its {path: value}
    // object) from `node` at `path`. Kept for read-through nodes under
    // data/, status/ and alarms/; others are ignored.
    void read(const std::shared_ptr<dh_db_leaf_node>& node, const std::string& path,
              const dh_json_value& value);
    // A client's read of `node` failed with `code` (-95, a node that cannot
    // be read, is no failure).
    void read_failed(const std::shared_ptr<dh_db_leaf_node>& node, const std::string& path,
                     int code);

    struct reading {
        std::optional<double> value;
        std::uint64_t errors = 0;
    };
    std::optional<reading> find(const dh_db_leaf_node* node) const;

  private:
    struct entry {
        std::weak_ptr<dh_db_leaf_node> node;
        reading last;
    };
    void note(const std::shared_ptr<dh_db_leaf_node>& node, const dh_json_value* value,
              bool failed);

    mutable std::mutex mutex_;
    std::unordered_map<const dh_db_leaf_node*, entry> entries_;
};

// The page's text.
std::string metrics_text(const server_context& ctx);
// 200 with the page and its content type.
api_result metrics_result(const server_context& ctx);

inline constexpr const char* metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace dh_api_server
