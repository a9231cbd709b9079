#include "platform/msg_log/flood_limiter.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using limiter_clock = msg_log::flood_limiter::clock;

// `records` records of `channel`, the first at `at`, then one every `every`.
struct burst {
    const char* channel;
    milliseconds at;
    int records;
    milliseconds every = 1ms;
};

// A count as the limiter handed it out, and when.
struct summary_at {
    milliseconds at;
    std::string channel;
    std::uint64_t count;
    bool operator==(const summary_at&) const = default;
};

void PrintTo(const summary_at& s, std::ostream* os) {
    *os << s.at.count() << "ms: " << s.count << " of \"" << s.channel << '"';
}

struct flood_case {
    const char* name;
    std::vector<burst> bursts;
    std::map<std::string, int> written;
    std::vector<summary_at> summaries;
    std::size_t max_channels = msg_log::flood_limiter::default_max_channels;
};

struct outcome {
    std::map<std::string, int> written;
    std::vector<summary_at> summaries;
};

// Feeds the bursts' records in time order (a burst listed first goes first
// at equal times) to a limiter of 20 records a second.
outcome run(const flood_case& c) {
    struct event {
        milliseconds at;
        std::string channel;
    };
    std::vector<event> events;
    for (const burst& b : c.bursts)
        for (int i = 0; i < b.records; ++i) events.push_back({b.at + i * b.every, b.channel});
    std::stable_sort(events.begin(), events.end(),
                     [](const event& x, const event& y) { return x.at < y.at; });

    msg_log::flood_limiter limiter(20, 1s, c.max_channels);
    const limiter_clock::time_point t0 = limiter_clock::now();
    outcome out;
    for (const event& e : events) {
        const auto v = limiter.admit(e.channel, t0 + e.at);
        for (const auto& s : v.summaries) out.summaries.push_back({e.at, s.channel, s.count});
        if (v.write) ++out.written[e.channel];
    }
    return out;
}

TEST(FloodLimiter, WritesTheLimitPerChannelAndSecondAndCountsTheRest) {
    const flood_case cases[] = {
        {"under the limit every record is written",
         {{"gpio", 0ms, 20}, {"gpio", 1000ms, 20}},
         {{"gpio", 40}},
         {}},
        {"a thousand in one second: twenty, then one count of the rest",
         {{"gpio", 0ms, 1000}, {"gpio", 1000ms, 1}},
         {{"gpio", 21}},
         {{1000ms, "gpio", 980}}},
        {"a window ends one second after its first record",
         {{"gpio", 0ms, 20, 0ms}, {"gpio", 999ms, 1}, {"gpio", 1000ms, 1}},
         {{"gpio", 21}},
         {{1000ms, "gpio", 1}}},
        {"a lasting flood is counted once a second",
         {{"gpio", 0ms, 3000}, {"net", 3500ms, 1}},
         {{"gpio", 60}, {"net", 1}},
         {{1000ms, "gpio", 980}, {2000ms, "gpio", 980}, {3500ms, "gpio", 980}}},
        {"a quiet channel is not held back by a flooded one",
         {{"gpio", 0ms, 1000}, {"net", 0ms, 20, 50ms}, {"net", 1000ms, 1}},
         {{"gpio", 20}, {"net", 21}},
         {{1000ms, "gpio", 980}}},
        {"two flooded channels are counted apart",
         {{"net", 0ms, 50}, {"gpio", 0ms, 100}, {"uart", 2000ms, 1}},
         {{"gpio", 20}, {"net", 20}, {"uart", 1}},
         {{2000ms, "gpio", 80}, {2000ms, "net", 30}}},
        {"a flood that stops is reported by the next record on any channel",
         {{"gpio", 0ms, 100}, {"net", 60000ms, 1}},
         {{"gpio", 20}, {"net", 1}},
         {{60000ms, "gpio", 80}}},
        {"channels beyond the tracked ones share one window",
         {{"a", 0ms, 1}, {"b", 0ms, 1}, {"c", 0ms, 15}, {"d", 0ms, 15}, {"a", 1000ms, 1}},
         {{"a", 2}, {"b", 1}, {"c", 10}, {"d", 10}},
         {{1000ms, "", 10}},
         2},
        {"a channel whose window ended makes room for another",
         {{"a", 0ms, 1}, {"b", 0ms, 1}, {"c", 1000ms, 30, 0ms}, {"x", 2000ms, 1}},
         {{"a", 1}, {"b", 1}, {"c", 20}, {"x", 1}},
         {{2000ms, "c", 10}},
         2},
    };
    for (const flood_case& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome out = run(c);
        EXPECT_EQ(out.written, c.written);
        EXPECT_EQ(out.summaries, c.summaries);
    }
}

TEST(FloodLimiter, TracksNoMoreChannelsThanItsCap) {
    msg_log::flood_limiter limiter;
    const limiter_clock::time_point t0 = limiter_clock::now();
    int written = 0;
    for (int i = 0; i < 1000; ++i)
        if (limiter.admit("ch" + std::to_string(i), t0).write) ++written;
    EXPECT_EQ(limiter.tracked_channels(), msg_log::flood_limiter::default_max_channels);
    // The tracked channels one record each, the others the shared twenty.
    EXPECT_EQ(written, 64 + 20);

    const auto v = limiter.admit("late", t0 + 1s);
    EXPECT_TRUE(v.write);
    EXPECT_EQ(v.summaries, (std::vector<msg_log::flood_limiter::suppressed>{{"", 1000 - 64 - 20}}));
    EXPECT_EQ(limiter.tracked_channels(), 1u);
}

}  // namespace
