// Flood limit of the log output: how many records each channel writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace msg_log {

// Caps the records each channel writes: a channel's window opens with its
// first record and lasts `window`; past `limit` records in it, the rest of the
// window's records on that channel are suppressed and counted. A busy channel
// thus writes `limit` records and at most one summary a window.
//
// A count comes due when its window ends and is handed out by the next
// admit(), whichever channel that record is on: a flood that stops is reported
// with the first record after it, and during a flood once a window. No timer
// runs, so while the whole process stays quiet a due count waits.
//
// At most max_channels channels are tracked. A channel whose window ended
// holds nothing worth keeping and makes room for another; while every tracked
// channel is inside its window, the channels beyond them share one window,
// whose count is reported with an empty channel.
//
// Not thread-safe: the owner serialises the calls.
class flood_limiter {
  public:
    using clock = std::chrono::steady_clock;

    // Records of one channel suppressed in one window; the channel is "" for
    // the window the channels beyond max_channels share.
    struct suppressed {
        std::string channel;
        std::uint64_t count = 0;
        bool operator==(const suppressed&) const = default;
    };

    struct verdict {
        bool write = false;
        // Counts that came due, ordered by channel; they belong before the
        // record.
        std::vector<suppressed> summaries;
    };

    static constexpr std::size_t default_limit = 20;
    static constexpr clock::duration default_window = std::chrono::seconds(1);
    static constexpr std::size_t default_max_channels = 64;

    flood_limiter() = default;
    flood_limiter(std::size_t limit, clock::duration window, std::size_t max_channels)
        : limit_(limit), window_(window), max_channels_(max_channels) {}

    // One record of `channel` at `now`: whether it is written, and the counts
    // due before it.
    verdict admit(const std::string& channel, clock::time_point now);

    std::size_t limit() const noexcept { return limit_; }
    std::size_t max_channels() const noexcept { return max_channels_; }
    std::size_t tracked_channels() const noexcept { return windows_.size(); }

  private:
    struct window_state {
        clock::time_point start;
        std::size_t written = 0;
        std::uint64_t suppressed = 0;
    };

    bool over(const window_state& w, clock::time_point now) const {
        return now - w.start >= window_;
    }
    // Hands out the counts of the windows that ended and forgets those
    // channels.
    void end_windows(clock::time_point now, std::vector<suppressed>& due);
    window_state& window_of(const std::string& channel, clock::time_point now,
                            std::vector<suppressed>& due);

    std::size_t limit_ = default_limit;
    clock::duration window_ = default_window;
    std::size_t max_channels_ = default_max_channels;
    std::map<std::string, window_state> windows_;
    window_state shared_;
    // When the earliest window holding a count ends.
    clock::time_point next_due_ = clock::time_point::max();
};

}  // namespace msg_log
