/*
 * Counts each finished exchange of a serial line in atomics and hands the totals out as snapshots.
 * A mutex-guarded map, made on first use, owns one counter object per line name: serial_line finds
 * or adds an entry, serial_lines copies them all out. The mutex guards the map alone; counting
 * goes straight to the atomics.
 */
#include "platform/dh_api/serial_metrics.hh"

#include <map>
#include <memory>
#include <mutex>

namespace dh_metrics {

void serial_line_metrics::exchange_done(std::chrono::steady_clock::duration took) noexcept {
    const double seconds = std::chrono::duration<double>(took).count();
    // Bounds are inclusive: 0.03 s passes 0.005, 0.01 and 0.025 and lands in bucket 3, up to 0.05.
    // Anything over 30 s runs off the table into the last one, index 12.
    std::size_t bucket = 0;
    while (bucket < bucket_bounds.size() && seconds > bucket_bounds[bucket]) ++bucket;
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    nanoseconds_sum_.fetch_add(ns > 0 ? static_cast<std::uint64_t>(ns) : 0,
                               std::memory_order_relaxed);
    exchanges_.fetch_add(1, std::memory_order_relaxed);
}

serial_line_metrics::snapshot serial_line_metrics::read() const noexcept {
    snapshot s;
    s.line = line_;
    // Exchanges first: a scrape never shows more in the buckets than in the
    // count's past (the count may run ahead by an exchange being recorded).
    s.exchanges = exchanges_.load(std::memory_order_relaxed);
    s.timeouts = timeouts_.load(std::memory_order_relaxed);
    s.give_ups = give_ups_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < buckets_.size(); ++i)
        s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    s.seconds_sum = static_cast<double>(nanoseconds_sum_.load(std::memory_order_relaxed)) / 1e9;
    return s;
}

namespace {

struct registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<serial_line_metrics>, std::less<>> lines;
};

registry& the_registry() {
    // Never destroyed: lines may count from threads that outlive static
    // destruction.
    static auto* r = new registry;
    return *r;
}

}  // namespace

serial_line_metrics& serial_line(std::string_view device) {
    auto& r = the_registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.lines.find(device); it != r.lines.end()) return *it->second;
    // Once 16 names are held, a new one is counted under "other"; names already in the map were
    // found above and keep their own counters.
    const std::string name = r.lines.size() < max_serial_lines ? std::string(device) : "other";
    auto& slot = r.lines[name];
    if (!slot) slot = std::make_unique<serial_line_metrics>(name);
    return *slot;
}

std::vector<serial_line_metrics::snapshot> serial_lines() {
    auto& r = the_registry();
    std::lock_guard lock(r.mutex);
    std::vector<serial_line_metrics::snapshot> out;
    out.reserve(r.lines.size());
    for (const auto& [name, line] : r.lines) out.push_back(line->read());
    return out;
}

}  // namespace dh_metrics
