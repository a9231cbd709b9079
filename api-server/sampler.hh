// The sampler: reads every numeric or bool reading under data/ that reads
// through to its device (no change events of its own) once per interval, and
// keeps each one's recent samples in a fixed ring, so readings can be watched,
// charted and exported with their age.
//
// Reads go through the devices' lanes like a client's, one node at a time per
// device (the next read of a device is submitted when the previous one has
// answered), and join a client's queued read of the same node. A device whose
// line is known not to answer, or whose previous round has not ended, is
// skipped for the round (counted): sampling never waits behind a silent
// module, and its nodes get a failed sample (-5) so a chart shows the gap.
//
// The series answer (GET /v1/series?path=P or ?prefix=P, see series_result):
//
//     {"run": RUN, "interval": 5, "next": 1234,
//      "series": {"data/gain": [[1765000000000, 17.5], [1765000005000, {"code": -5}]]}}
//
// each node's entries oldest first. Sampled nodes answer their ring; nodes
// with change events (status values, configuration parameters, polled values)
// answer their changes still in the history and their last change or, for a
// node that keeps its value, its current value; nodes that hold no number or
// bool are left out.
//
// The answer's "next" is the number of the newest sample; ?after=N answers
// the samples taken after the answer that gave N, however the wall clock
// was set in between (with ?since=MS a clock set back hides the samples
// until it has caught up).
//
// Memory: ring_capacity samples of 32 bytes per sampled node, taken when the
// node is first sampled; it does not grow with uptime. Threading: round() runs
// on a network thread, the reads' answers arrive on the lanes' threads; every
// function is thread-safe.
#pragma once

#include "api-server/api_ops.hh"
#include "api-server/owner_lanes.hh"
#include "platform/dh_api/dh_db.hh"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dh_api_server {

class node_readings;

struct reading_sample {
    // The sampler's count of samples taken when this one was: it orders the
    // samples whatever the wall clock did (a clock set back).
    std::uint64_t seq = 0;
    std::int64_t unix_ms = 0;
    double value = 0;
    std::int32_t code = 0;  // 0: `value` was read; otherwise the read's error code
    bool is_bool = false;
};

class node_sampler {
  public:
    // 16 minutes at the default interval of 5 s.
    static constexpr std::size_t ring_capacity = 192;
    // Sampled nodes at most (the amplifier daemon has about 30).
    static constexpr std::size_t max_nodes = 256;

    using answering_fn = owner_lanes::answering_fn;

    node_sampler(dh_db& db, owner_lanes& lanes, node_readings& readings, answering_fn answering,
                 std::chrono::milliseconds interval);
    node_sampler(const node_sampler&) = delete;
    node_sampler& operator=(const node_sampler&) = delete;

    // 0: sampling is off.
    std::chrono::milliseconds interval() const noexcept { return interval_; }

    // Starts one round: finds the nodes to sample and submits the first read
    // of each device. The API server calls it once per interval while it
    // serves (never with interval 0).
    void round();
    // Forgets rounds still under way (their reads were dropped with the
    // lanes' queues at a stop): the next round starts afresh.
    void reset();

    // True when `node` is sampled.
    bool sampled(const dh_db_leaf_node* node) const;
    // The samples of `node` taken after `since_ms` (by the wall clock), and
    // numbered above `after` and at most `upto`, oldest first.
    std::vector<reading_sample> samples(const dh_db_leaf_node* node, std::int64_t since_ms,
                                        std::uint64_t after = 0,
                                        std::uint64_t upto = UINT64_MAX) const;
    // The number of the newest sample (0 before the first).
    std::uint64_t last_seq() const;
    // Seconds since `node`'s last sample that read a value; nothing when it
    // has none.
    std::optional<double> age_seconds(const dh_db_leaf_node* node) const;

    std::uint64_t rounds() const;
    // Devices whose part of the last round is still under way.
    std::size_t devices_under_way() const;
    // A device's share of a round skipped: its line did not answer, or its
    // previous round had not ended.
    std::uint64_t skipped() const;

  private:
    struct entry {
        std::weak_ptr<dh_db_leaf_node> node;
        std::string path;
        std::vector<reading_sample> ring;  // ring_capacity slots once the first sample comes
        std::size_t head = 0;              // the oldest
        std::size_t size = 0;
        std::chrono::steady_clock::time_point last_value{};
        bool has_value = false;
    };
    // The sampled nodes of one device, read in turn.
    struct device_round {
        std::vector<std::shared_ptr<entry>> entries;
        bool in_flight = false;
    };
    using device_map = std::map<owner_lanes::lane_key, device_round, std::owner_less<>>;

    void refresh_locked();
    // Submits the reads of `lane`'s round from `index` on; ends the round when
    // none is left or the lane refuses.
    void submit_from(const owner_lanes::lane_key& lane, std::size_t index);
    void record(const std::shared_ptr<entry>& e, const api_result& result);
    void record_failure(const std::shared_ptr<entry>& e, int code);
    void push_locked(entry& e, const reading_sample& s);

    dh_db& db_;
    owner_lanes& lanes_;
    node_readings& readings_;
    const answering_fn answering_;
    const std::chrono::milliseconds interval_;

    mutable std::mutex mutex_;
    std::map<const dh_db_leaf_node*, std::shared_ptr<entry>> entries_;
    // Nodes looked at and not sampled (no number or bool), so that their
    // descriptions are not read every round.
    std::map<const dh_db_leaf_node*, std::weak_ptr<dh_db_leaf_node>> passed_over_;
    device_map devices_;
    std::uint64_t rounds_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t taken_ = 0;  // samples taken: the newest one's number
};

class server_context;

// The answer of GET /v1/series for the node `path` (prefix false) or every
// node under `path` (prefix true), with samples and changes after `since_ms`
// and samples numbered above `after`; changes are filtered by time only.
api_result series_result(const server_context& ctx, const std::string& path, bool prefix,
                         std::int64_t since_ms, std::optional<std::uint64_t> after = {});

// Milliseconds since the epoch of an ISO 8601 UTC time as the history writes
// it ("2026-12-16T13:56:27.123Z"); nothing for any other text.
std::optional<std::int64_t> parse_utc_ms(std::string_view text);

}  // namespace dh_api_server
