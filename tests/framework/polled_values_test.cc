/*
 * Checks how a polled float value with hysteresis is read, filtered and published, using a fake
 * sensor. The fixture puts one node in a database and subscribes a recording session; a test then
 * sets what the sensor returns or throws, runs periodic_task by hand and looks at the recorded
 * events, the history and the answer of get. Nothing here polls by itself, so one call is one
 * cycle and the expected counts are exact. A reading is compared with the last published value:
 * more than 1 away goes out at once, more than 0.2 away has to wait for ten counted cycles.
 */
#include "framework/polled_values.hh"

#include "tests/framework/test_support.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace dh::api;
using fw_test::expect_dh_error;
using fw_test::get_text;
using fw_test::info_text;
using fw_test::recording_session;
using fw_test::subscribe_text;

namespace {

// Fake owner whose reading can be swapped between cycles. The read count goes up before reading is
// called, so a read that throws counts too, and it is atomic because one test runs a cycle in a
// second thread.
class sensor {
  public:
    virtual ~sensor() = default;
    virtual float get_case_temperature() {
        ++reads;
        return reading();
    }

    std::function<float()> reading = [] { return 40.0f; };
    std::atomic<int> reads{0};
};

using temp_node =
    hysteresis_filtered_value<polled_volatile_value_impl<&sensor::get_case_temperature>>;
static_assert(std::is_same_v<temp_node::value_type, float>);
static_assert(std::is_same_v<temp_node::owner_type, sensor>);

const std::string path = "data/caseTemperature";

struct Hysteresis : ::testing::Test {
    // Subscribing before the first poll makes an error snapshot the session's first event, since
    // the node has no value yet.
    void SetUp() override {
        node = temp_node::create(db, path, 1, 0.2, device);
        subscribe_text(*node, session, path);
    }
    // The poll interval stays unset here; tests that need cycles to be counted call
    // set_poll_interval first. The sensor is dereferenced, so this can't be called once a test has
    // reset device.
    void poll(float v, bool forced = false) {
        device->reading = [v] { return v; };
        node->periodic_task(forced);
    }
    void poll_error(int code, const std::string& message) {
        device->reading = [code, message]() -> float { throw dh_error(code, message); };
        node->periodic_task(false);
    }
    // Values of the value-changed events after the snapshot.
    std::vector<float> published() const {
        std::vector<float> out;
        // Snapshot events have no seq member and show up as seq 0, so they are dropped; error
        // events have no value to read.
        for (const auto& e : session->snapshot())
            if (e->seq != 0 && !e->is_error)
                out.push_back(static_cast<float>(fw_test::parse(e->json)["value"].GetDouble()));
        return out;
    }

    dh_db db;
    std::shared_ptr<sensor> device = std::make_shared<sensor>();
    std::shared_ptr<recording_session> session = std::make_shared<recording_session>();
    std::shared_ptr<temp_node> node;
};

TEST_F(Hysteresis, StartsWithoutAValue) {
    expect_dh_error([&] { get_text(*node, path); }, -61, "Value has not been set");
    auto other = std::make_shared<recording_session>();
    EXPECT_EQ(subscribe_text(*node, other, path),
              R"({"data/caseTemperature":{"code":-61,"message":"Value has not been set"}})");
    EXPECT_EQ(other->texts(), std::vector<std::string>{
                                  R"({"event":"error","path":"data/caseTemperature",)"
                                  R"("error":{"code":-61,"message":"Value has not been set"}})"});
    // Neither get nor subscribe reads the sensor; they answer from the state the node holds.
    EXPECT_EQ(device->reads, 0);
}

TEST_F(Hysteresis, FirstReadingIsPublishedAtOnce) {
    node->set_poll_interval(1000);
    poll(40.0f);
    EXPECT_EQ(get_text(*node, path), R"({"data/caseTemperature":40.0})");
    EXPECT_EQ(published(), std::vector<float>{40.0f});
    ASSERT_EQ(db.history_since(0, path).size(), 1u);
    auto other = std::make_shared<recording_session>();
    EXPECT_EQ(subscribe_text(*node, other, path), R"({"data/caseTemperature":40.0})");
    EXPECT_EQ(other->texts(),
              std::vector<std::string>{
                  R"({"event":"valueChanged","path":"data/caseTemperature","value":40.0})"});
}

TEST_F(Hysteresis, DelayedZoneCountsTenCyclesAndPublishesTheEleventh) {
    node->set_poll_interval(1000);
    poll(40.0f);
    for (int i = 1; i <= 10; ++i) {
        // 40.5 is 0.5 from the published 40.0, above 0.2 but not above 1, so each cycle adds one
        // and publishes nothing.
        poll(40.5f);
        EXPECT_EQ(node->delayed_count(), static_cast<unsigned>(i));
    }
    EXPECT_EQ(published(), std::vector<float>{40.0f});
    poll(40.6f);
    EXPECT_EQ(published(), (std::vector<float>{40.0f, 40.6f}));
    // The count stays reached: the next delayed-zone reading goes out at once
    // until a close reading clears it.
    poll(40.9f);
    poll(41.0f);  // within 0.2 of 40.9
    EXPECT_EQ(node->delayed_count(), 0u);
    // 0.6 from 40.9 is the delayed zone again, but the count was just cleared, so this reading has
    // to wait.
    poll(41.5f);
    EXPECT_EQ(published(), (std::vector<float>{40.0f, 40.6f, 40.9f}));
    // The float is written as a widened double with many digits, so the answer is parsed and
    // narrowed back instead of compared as text.
    EXPECT_EQ(static_cast<float>(fw_test::parse(get_text(*node, path))[path.c_str()].GetDouble()),
              40.9f);
}

TEST_F(Hysteresis, FarReadingIsPublishedAtOnceAndCloseOnesClearTheCount) {
    node->set_poll_interval(1000);
    poll(40.0f);
    poll(40.5f);
    poll(41.2f);  // 1.2 away from 40.0
    EXPECT_EQ(published(), (std::vector<float>{40.0f, 41.2f}));
    EXPECT_EQ(node->delayed_count(), 1u) << "publishing does not clear the count";

    poll(41.2f);
    EXPECT_EQ(node->delayed_count(), 0u);
    for (int i = 0; i < 20; ++i) poll(i % 2 ? 41.3f : 41.2f);
    EXPECT_EQ(node->delayed_count(), 0u);
    EXPECT_EQ(published(), (std::vector<float>{40.0f, 41.2f}));
}

TEST_F(Hysteresis, ForcedPollsDoNotCount) {
    node->set_poll_interval(1000);
    poll(40.0f);
    // Fifteen cycles are more than the ten needed, so 40.5 would have been published if forced
    // polls counted.
    for (int i = 0; i < 15; ++i) poll(40.5f, true);
    EXPECT_EQ(node->delayed_count(), 0u);
    EXPECT_EQ(published(), std::vector<float>{40.0f});
}

TEST_F(Hysteresis, WithoutPollIntervalTheDelayedZoneIsPublished) {
    poll(40.0f);
    // With no interval there is no waiting: 40.5 goes out in its first cycle and becomes the value
    // 40.6 is compared with.
    poll(40.5f);
    poll(40.6f);  // within 0.2
    EXPECT_EQ(published(), (std::vector<float>{40.0f, 40.5f}));
}

TEST_F(Hysteresis, EachDistinctFailureIsReportedOnce) {
    node->set_poll_interval(1000);
    poll(40.0f);
    poll(40.5f);
    poll(40.5f);  // two cycles counted in the delayed zone
    poll_error(-5, "Command AST failed: timeout");
    poll_error(-5, "Command AST failed: timeout");
    poll_error(-5, "Command AST failed: garbage");
    // An exception that is not a dh_error is reported as code -1 with a fixed text, so "boom" does
    // not reach the subscribers.
    device->reading = []() -> float { throw std::runtime_error("boom"); };
    node->periodic_task(false);
    node->periodic_task(false);
    device->reading = [] { return std::numeric_limits<float>::quiet_NaN(); };
    node->periodic_task(false);
    poll(40.5f);  // back from an error: published at once, count cleared
    poll(40.0f);  // counted from zero

    std::vector<std::string> errors;
    for (const auto& e : session->snapshot())
        if (e->seq != 0 && e->is_error) errors.push_back(fw_test::without_time(e->json));
    EXPECT_EQ(errors, (std::vector<std::string>{
                          R"({"event":"error","path":"data/caseTemperature","seq":2,)"
                          R"("error":{"code":-5,"message":"Command AST failed: timeout"}})",
                          R"({"event":"error","path":"data/caseTemperature","seq":3,)"
                          R"("error":{"code":-5,"message":"Command AST failed: garbage"}})",
                          R"({"event":"error","path":"data/caseTemperature","seq":4,)"
                          R"("error":{"code":-1,"message":"Unknown error!"}})",
                          R"({"event":"error","path":"data/caseTemperature","seq":5,)"
                          R"("error":{"code":-61,"message":"Value returned for path )"
                          R"(data/caseTemperature is NaN."}})",
                      }));
    EXPECT_EQ(published(), (std::vector<float>{40.0f, 40.5f}));
    // 40.0 is 0.5 from the 40.5 just published and counts as 1; had the two cycles from before the
    // errors survived, this would be 3.
    EXPECT_EQ(node->delayed_count(), 1u);
    // 40.0 is seq 1, the four distinct errors are 2 to 5 and 40.5 is 6; repeated failures add no
    // entry.
    EXPECT_EQ(db.history_since(0, "").size(), 6u);
}

TEST_F(Hysteresis, ErrorStateIsWhatGetThrows) {
    poll(40.0f);
    poll_error(-5, "no answer");
    expect_dh_error([&] { get_text(*node, path); }, -5, "no answer");
    // The node does not keep the sensor alive, so the next cycle finds it gone and stores code -2
    // in place of -5.
    device.reset();
    node->periodic_task(false);
    expect_dh_error([&] { get_text(*node, path); }, -2, "Object has been removed");
}

TEST_F(Hysteresis, OverlappingCycleReturnsAtOnceWithoutBlockingGet) {
    poll(40.0f);
    // entered tells that the second thread is inside the read, and release holds it there while
    // this thread tries a cycle and a get. The checks before join must stay EXPECT: a failing
    // ASSERT would return with the thread still joinable, which terminates the program.
    std::latch entered(1);
    std::latch release(1);
    std::atomic<int> calls{0};
    device->reading = [&] {
        if (calls++ == 0) {  // only the first read blocks
            entered.count_down();
            release.wait();
        }
        return 45.0f;
    };
    std::thread cycle([&] { node->periodic_task(false); });
    entered.wait();
    node->periodic_task(false);  // must return without reading
    EXPECT_EQ(get_text(*node, path), R"({"data/caseTemperature":40.0})");
    release.count_down();
    cycle.join();
    // One read for 40.0 and one for the blocked cycle; an overlapping cycle that did read would
    // make it 3.
    EXPECT_EQ(device->reads, 2);
    EXPECT_EQ(published(), (std::vector<float>{40.0f, 45.0f}));

    // busy is released, also when the cycle throws.
    node->set_compare(nullptr, false);
    device->reading = [] { return 50.0f; };
    EXPECT_THROW(node->periodic_task(false), std::bad_function_call);
    node->use_equal_compare();
    // If busy had stayed set, this cycle would return at once and 50.0 would be missing below.
    node->periodic_task(false);
    EXPECT_EQ(published(), (std::vector<float>{40.0f, 45.0f, 50.0f}));
}

TEST_F(Hysteresis, Descriptions) {
    const std::string head =
        R"({"path":"data/caseTemperature","subscribers":1,"type":"polled volatile value",)"
        R"("valueType":"float","capabilities":{"read":true,"subscribe":true},)";
    EXPECT_EQ(info_text(*node), head + R"("hysteresis":{"function":"default","ImmediateLimit":"1",)"
                                       R"("delayedLimit":"0.2","delayCycles":10}})");
    node->set_poll_interval(1000);
    EXPECT_EQ(info_text(*node),
              head + R"("hysteresis":{"function":"default","ImmediateLimit":"1",)"
                     R"("delayedLimit":"0.2","delayCycles":10,"pollInterval":1000}})");
    // The flag decides whether the limits are listed. Even default_compare is reported as custom
    // when it is set this way, and delayCycles is then left out.
    node->set_compare(temp_node::default_compare, true);
    EXPECT_EQ(info_text(*node), head + R"("hysteresis":{"function":"custom","ImmediateLimit":"1",)"
                                       R"("delayedLimit":"0.2","pollInterval":1000}})");
    node->set_compare(temp_node::default_compare, false);
    node->set_poll_interval(0);
    EXPECT_EQ(info_text(*node), head + R"("hysteresis":{"function":"custom"}})");
    node->use_equal_compare();
    EXPECT_EQ(info_text(*node), head + R"("hysteresis":{"function":"equal"}})");

    EXPECT_EQ(node->get_info(), "polled volatile value (read, subscribe)");
    EXPECT_TRUE(node->accesses_owner());

    auto plain = std::make_shared<polled_volatile_value_impl<&sensor::get_case_temperature>>(
        "plain", device);
    db.add_node("data", plain);
    EXPECT_EQ(info_text(*plain),
              R"({"path":"data/plain","subscribers":0,"type":"polled volatile value",)"
              R"("valueType":"float","capabilities":{"read":true,"subscribe":true}})");
    EXPECT_FALSE(plain->accesses_owner());
}

TEST(HysteresisDetached, PollsOutsideADatabase) {
    auto device = std::make_shared<sensor>();
    // The initial function supplies 20.0 before the sensor has been read. The first cycle replaces
    // it with 40.0, which is 20 away and so beyond the immediate limit.
    auto node = std::make_shared<temp_node>(
        "t", [] { return 20.0f; }, 1, 0.2, device);
    EXPECT_EQ(get_text(*node, "t"), R"({"t":20.0})") << "the initial function gives the value";
    node->periodic_task(false);
    EXPECT_EQ(get_text(*node, "t"), R"({"t":40.0})");
    device->reading = []() -> float { throw dh_error(-5, "gone"); };
    node->periodic_task(false);
    expect_dh_error([&] { get_text(*node, "t"); }, -5, "gone");
}

TEST(HysteresisCompare, DefaultIsStrictOnBothLimits) {
    struct row {
        float stored, fresh;
        int result;
    };
    // 41.0 is exactly 1 from 40.0 and still gives 0, while differences of 0.25 and 0.125 fall on
    // either side of 0.2. The first two rows show that direction does not matter. NaN compares
    // false with everything, so it ends as -1.
    const std::vector<row> rows = {
        {40.0f, 41.5f, 1},  {41.5f, 40.0f, 1},
        {40.0f, 41.0f, 0},  {40.0f, 40.5f, 0},
        {40.0f, 40.0f, -1}, {1.0f, 1.25f, 0},
        {1.0f, 1.125f, -1}, {40.0f, std::numeric_limits<float>::quiet_NaN(), -1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(temp_node::default_compare(r.stored, r.fresh, 1.0f, 0.2f), r.result)
            << r.stored << " " << r.fresh;
    EXPECT_EQ(temp_node::default_compare(1.0f, 1.5f, 1.0f, 0.5f), -1) << "d equal to the limit";
}

}  // namespace
