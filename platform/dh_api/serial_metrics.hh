// Process-wide counters of the serial lines a daemon talks over, for the
// API server's /metrics page: exchanges, time-outs, give-ups and a histogram
// of the time an exchange takes.
//
//     auto& line = dh_metrics::serial_line("/dev/ttymxc4");  // once, keep the reference
//     const auto start = std::chrono::steady_clock::now();
//     ...                                                     // the exchange
//     line.exchange_done(std::chrono::steady_clock::now() - start);
//     line.timed_out();                                       // a wait for the answer ran out
//     line.gave_up();                                         // failed after its last retry
//
// Lifetime: a line's counters live until the process ends; the reference
// serial_line() returns stays valid. Threading: every function is
// thread-safe; the counting ones take no lock and never block.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dh_metrics {

class serial_line_metrics {
  public:
    // Upper bounds of the histogram's buckets, in seconds (the last bucket,
    // +Inf, is implied).
    static constexpr std::array<double, 12> bucket_bounds{0.005, 0.01, 0.025, 0.05, 0.1,  0.25,
                                                          0.5,   1.0,  2.5,   5.0,  10.0, 30.0};

    explicit serial_line_metrics(std::string line) : line_(std::move(line)) {}
    serial_line_metrics(const serial_line_metrics&) = delete;
    serial_line_metrics& operator=(const serial_line_metrics&) = delete;

    // One request/answer exchange ended, successfully or not, after `took`.
    void exchange_done(std::chrono::steady_clock::duration took) noexcept;
    // A wait for (part of) an answer ran out.
    void timed_out() noexcept { timeouts_.fetch_add(1, std::memory_order_relaxed); }
    // An exchange failed for good, after its retries.
    void gave_up() noexcept { give_ups_.fetch_add(1, std::memory_order_relaxed); }

    struct snapshot {
        std::string line;
        std::uint64_t exchanges = 0;
        std::uint64_t timeouts = 0;
        std::uint64_t give_ups = 0;
        // Exchanges per bucket (not cumulative); the last is over every bound.
        std::array<std::uint64_t, bucket_bounds.size() + 1> buckets{};
        double seconds_sum = 0;
    };
    snapshot read() const noexcept;

  private:
    const std::string line_;
    std::atomic<std::uint64_t> exchanges_{0};
    std::atomic<std::uint64_t> timeouts_{0};
    std::atomic<std::uint64_t> give_ups_{0};
    std::array<std::atomic<std::uint64_t>, bucket_bounds.size() + 1> buckets_{};
    std::atomic<std::uint64_t> nanoseconds_sum_{0};
};

// The counters of the line named `device` (its device path), made on first
// use. At most max_serial_lines distinct names are kept; further ones share
// the counters named "other".
inline constexpr std::size_t max_serial_lines = 16;
serial_line_metrics& serial_line(std::string_view device);

// Every line's counters, by name.
std::vector<serial_line_metrics::snapshot> serial_lines();

}  // namespace dh_metrics
