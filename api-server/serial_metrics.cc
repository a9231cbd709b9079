#include "api-server/serial_metrics.hh"

#include <algorithm>

namespace dh_metrics {

void serial_line_metrics::exchange_done(std::chrono::steady_clock::duration took,
                                        bool answered) noexcept {
    if (answered) answering_.store(true, std::memory_order_release);
    const double seconds = std::chrono::duration<double>(took).count();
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
    s.error_answers = error_answers_.load(std::memory_order_relaxed);
    s.bad_answers = bad_answers_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < buckets_.size(); ++i)
        s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    s.seconds_sum = static_cast<double>(nanoseconds_sum_.load(std::memory_order_relaxed)) / 1e9;
    return s;
}

}  // namespace dh_metrics

namespace dh_api_server {

namespace {

bool same_owner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::shared_ptr<dh_metrics::serial_line_metrics> serial_line_registry::line(
    std::string_view device, const std::weak_ptr<const void>& lane) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
        if (l.metrics->name() == device && same_owner(l.lane, lane)) return l.metrics;
    // Past the bound, lines share the counters named "other" and no longer
    // tell their lane whether they answer.
    if (lines_.size() >= max_lines) {
        if (!other_) other_ = std::make_shared<dh_metrics::serial_line_metrics>("other");
        return other_;
    }
    std::shared_ptr<dh_metrics::serial_line_metrics> metrics;
    for (const auto& l : lines_)
        if (l.metrics->name() == device) metrics = l.metrics;
    if (!metrics) metrics = std::make_shared<dh_metrics::serial_line_metrics>(std::string(device));
    lines_.push_back({metrics, lane});
    return metrics;
}

std::vector<dh_metrics::serial_line_metrics::snapshot> serial_line_registry::snapshots() const {
    std::lock_guard lock(mutex_);
    std::vector<dh_metrics::serial_line_metrics::snapshot> out;
    if (other_) out.push_back(other_->read());
    for (const auto& l : lines_) {
        bool seen = false;
        for (const auto& s : out) seen = seen || s.line == l.metrics->name();
        if (!seen) out.push_back(l.metrics->read());
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.line < b.line; });
    return out;
}

std::shared_ptr<dh_metrics::device_metrics> device_registry::device(std::string_view path) {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_)
        if (d->name() == path) return d;
    if (devices_.size() >= max_devices) {
        if (!other_) other_ = std::make_shared<dh_metrics::device_metrics>("other");
        return other_;
    }
    devices_.push_back(std::make_shared<dh_metrics::device_metrics>(std::string(path)));
    return devices_.back();
}

std::vector<device_registry::snapshot> device_registry::snapshots() const {
    std::lock_guard lock(mutex_);
    std::vector<snapshot> out;
    out.reserve(devices_.size() + 1);
    if (other_) out.push_back({other_->name(), other_->errors()});
    for (const auto& d : devices_) out.push_back({d->name(), d->errors()});
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.device < b.device; });
    return out;
}

bool serial_line_registry::lane_answering(const std::weak_ptr<const void>& lane) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
        if (same_owner(l.lane, lane) && !l.lane.expired() && !l.metrics->answering()) return false;
    return true;
}

}  // namespace dh_api_server
