// Several threads on one node at once: program-side setters, client reads and
// subscriptions, and the periodic cycle. Meant to be run under
// ThreadSanitizer as well; the checks here are the orderings every subscriber
// must see.
#include "framework/config_param.hh"
#include "framework/polled_values.hh"
#include "framework/status_values.hh"

#include "tests/framework/test_support.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace dh::api;
using fw_test::get_text;
using fw_test::recording_session;
using fw_test::subscribe_text;

namespace {

constexpr int rounds = 2000;

// Runs each body on its own thread, all released at once.
void run_together(const std::vector<std::function<void()>>& bodies) {
    std::latch start(static_cast<std::ptrdiff_t>(bodies.size()));
    std::vector<std::thread> threads;
    threads.reserve(bodies.size());
    for (const auto& body : bodies)
        threads.emplace_back([&start, &body] {
            start.arrive_and_wait();
            body();
        });
    for (auto& t : threads) t.join();
}

// A subscriber sees its snapshot first, then broadcasts in sequence order,
// each one a change from the value before it.
void expect_ordered(const recording_session& session) {
    const auto events = session.snapshot();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()->seq, 0u);
    std::string last_value = dh_json_to_string(fw_test::parse(events.front()->json)["value"]);
    std::uint64_t last_seq = 0;
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_GT(events[i]->seq, last_seq);
        last_seq = events[i]->seq;
        auto doc = fw_test::parse(events[i]->json);
        if (!doc.HasMember("value")) continue;
        const std::string value = dh_json_to_string(doc["value"]);
        EXPECT_NE(value, last_value) << "event " << i;
        last_value = value;
    }
}

TEST(Concurrency, StatusValue) {
    dh_db db;
    auto node = status_value<unsigned int>::create(db, "alarms/los/severity", 0u, 1);
    auto watcher = std::make_shared<recording_session>();
    subscribe_text(*node, watcher, "alarms/los/severity");
    std::vector<std::shared_ptr<recording_session>> late(20);

    run_together({
        [&] {
            for (int i = 0; i < rounds; ++i) node->set_value(static_cast<unsigned int>(i % 3));
        },
        [&] {
            for (int i = 0; i < rounds; ++i) node->set_value(static_cast<unsigned int>(i % 2));
        },
        [&] {
            for (int i = 0; i < rounds; ++i) get_text(*node, "alarms/los/severity");
        },
        [&] {
            for (auto& s : late) {
                s = std::make_shared<recording_session>();
                subscribe_text(*node, s, "alarms/los/severity");
            }
        },
        [&] {
            for (int i = 0; i < rounds; ++i) node->periodic_task(false);
        },
    });

    expect_ordered(*watcher);
    for (const auto& s : late) expect_ordered(*s);
    const auto last = fw_test::parse(watcher->snapshot().back()->json);
    EXPECT_EQ(get_text(*node, "p"), "{\"p\":" + dh_json_to_string(last["value"]) + "}");
}

class setting_owner {
  public:
    void set_level(float v) {
        std::lock_guard lock(mutex);
        calls.push_back(v);
    }
    std::mutex mutex;
    std::vector<float> calls;
};

TEST(Concurrency, ConfigParam) {
    dh_db db;
    auto owner = std::make_shared<setting_owner>();
    auto node = config_param<&setting_owner::set_level>::create(db, 0.0f, "config/level", owner);
    auto watcher = std::make_shared<recording_session>();
    subscribe_text(*node, watcher, "config/level");

    auto writer = [&](int offset) {
        return [&node, offset] {
            for (int i = 0; i < rounds; ++i) {
                rapidjson::Value v(static_cast<double>((i + offset) % 4));
                node->set("config/level", v);
            }
        };
    };
    run_together({
        writer(0),
        writer(1),
        [&] {
            for (int i = 0; i < rounds; ++i) get_text(*node, "config/level");
        },
        [&] {
            for (int i = 0; i < rounds / 10; ++i)
                subscribe_text(*node, std::make_shared<recording_session>(), "config/level");
        },
    });

    expect_ordered(*watcher);
    // Every setter call is followed by exactly one event, in the same order.
    std::vector<float> event_values;
    const auto events = watcher->snapshot();
    for (std::size_t i = 1; i < events.size(); ++i)
        event_values.push_back(
            static_cast<float>(fw_test::parse(events[i]->json)["value"].GetDouble()));
    EXPECT_EQ(event_values, owner->calls);
}

class slow_sensor {
  public:
    float get_temperature() {
        const int now = ++in_flight;
        int seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        const float v = reading.load();
        --in_flight;
        return v;
    }
    std::atomic<float> reading{40.0f};
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
};

TEST(Concurrency, HysteresisFilteredValue) {
    using node_type =
        hysteresis_filtered_value<polled_volatile_value_impl<&slow_sensor::get_temperature>>;
    dh_db db;
    auto device = std::make_shared<slow_sensor>();
    auto node = node_type::create(db, "data/caseTemperature", 1, 0.2, device);
    node->set_poll_interval(1000);
    node->periodic_task(false);
    auto watcher = std::make_shared<recording_session>();
    subscribe_text(*node, watcher, "data/caseTemperature");

    auto poller = [&node] {
        for (int i = 0; i < rounds; ++i) node->periodic_task(false);
    };
    run_together({
        poller,
        poller,
        [&] {
            for (int i = 0; i < rounds; ++i) device->reading = 40.0f + static_cast<float>(i % 7);
        },
        [&] {
            for (int i = 0; i < rounds; ++i) get_text(*node, "data/caseTemperature");
        },
        [&] {
            for (int i = 0; i < rounds / 10; ++i)
                subscribe_text(*node, std::make_shared<recording_session>(),
                               "data/caseTemperature");
        },
    });

    EXPECT_EQ(device->max_in_flight, 1) << "two periodic tasks read at once";
    expect_ordered(*watcher);
}

}  // namespace
