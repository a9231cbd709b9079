// What the API server knows of a serial line a daemon talks over: counters
// for the /metrics page (exchanges, time-outs, give-ups, a histogram of the
// time an exchange takes, and the answers the device's driver could not use)
// and whether the line answers. The daemon gets one per line from its API
// object (device_handler_api::serial_line) and reports each exchange:
//
//     auto line = api.serial_line("/dev/ttymxc4", device);
//     ...                                             // the exchange
//     line->exchange_done(took, true);                // answered (false: given up)
//     line->timed_out();                              // a wait for the answer ran out
//     line->gave_up();                                // failed after its last retry
//     line->error_answer();                           // the device answered with an error
//     line->bad_answer();                             // an answer the driver could not parse
//
// A line that gave up and has not answered since is "not answering": the
// server then fails the queued operations of the line's device at once
// instead of having each wait for its own give-up.
//
// Lifetime: shared by the API server and the daemon's serial line. Threading:
// every function is thread-safe, takes no lock and never blocks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dh_metrics {

class serial_line_metrics {
  public:
    // Upper bounds of the histogram's buckets, in seconds (the last bucket,
    // +Inf, is implied). A give-up of the amplifier module's line takes a
    // little over 30 s: the bounds above it keep give-ups out of +Inf, so
    // a quantile over them is a time, not the top bound.
    static constexpr std::array<double, 14> bucket_bounds{
        0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 45.0, 60.0};

    explicit serial_line_metrics(std::string line) : line_(std::move(line)) {}
    serial_line_metrics(const serial_line_metrics&) = delete;
    serial_line_metrics& operator=(const serial_line_metrics&) = delete;

    // One request/answer exchange ended after `took`, with the device's
    // answer or given up.
    void exchange_done(std::chrono::steady_clock::duration took, bool answered) noexcept;
    // A wait for (part of) an answer ran out.
    void timed_out() noexcept { timeouts_.fetch_add(1, std::memory_order_relaxed); }
    // An exchange failed for good, after its retries.
    void gave_up() noexcept {
        give_ups_.fetch_add(1, std::memory_order_relaxed);
        answering_.store(false, std::memory_order_release);
    }
    // The device refused a request (its error answer). The line works.
    void error_answer() noexcept { error_answers_.fetch_add(1, std::memory_order_relaxed); }
    // The device's answer could not be parsed.
    void bad_answer() noexcept { bad_answers_.fetch_add(1, std::memory_order_relaxed); }
    // False from a give-up until the next answered exchange.
    bool answering() const noexcept { return answering_.load(std::memory_order_acquire); }
    const std::string& name() const noexcept { return line_; }

    struct snapshot {
        std::string line;
        std::uint64_t exchanges = 0;
        std::uint64_t timeouts = 0;
        std::uint64_t give_ups = 0;
        std::uint64_t error_answers = 0;
        std::uint64_t bad_answers = 0;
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
    std::atomic<std::uint64_t> error_answers_{0};
    std::atomic<std::uint64_t> bad_answers_{0};
    std::array<std::atomic<std::uint64_t>, bucket_bounds.size() + 1> buckets_{};
    std::atomic<std::uint64_t> nanoseconds_sum_{0};
    std::atomic<bool> answering_{true};
};

}  // namespace dh_metrics
