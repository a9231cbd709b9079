/*
 * Checks values that the program sets itself instead of reading them from a device, and constants
 * that never change. A status value in a database publishes a change as soon as set_value is
 * called. A change made while the node is detached stays pending, and periodic_task publishes it
 * once the node is attached and the delay cycles have passed. The tests drive both calls by hand
 * and compare session events, history and get answers. Constants are checked for their answers,
 * their descriptions and the refusal of non-finite numbers.
 */
#include "framework/status_values.hh"

#include "tests/framework/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace dh::api;
using fw_test::expect_dh_error;
using fw_test::get_text;
using fw_test::info_text;
using fw_test::recording_session;
using fw_test::subscribe_text;

namespace {

using severity_node = status_value<unsigned int>;

// "seq path value" of each history entry.
std::vector<std::string> history_texts(const dh_db& db) {
    std::vector<std::string> out;
    for (const auto& e : db.history_since(0, "")) {
        const auto entry = fw_test::parse(e.json);
        // The value is turned back into JSON text, so the helper works for any value type; a
        // change to 1 with seq 1 reads "1 alarms/los/severity 1".
        out.push_back(std::to_string(entry["seq"].GetUint64()) + " " + entry["path"].GetString() +
                      " " + dh_json_to_string(entry["value"]));
    }
    return out;
}

TEST(StatusValue, PublishesEachChangeOnceAndInOrder) {
    dh_db db;
    auto node = severity_node::create(db, "alarms/los/severity", 0u, 1);
    auto session = std::make_shared<recording_session>();
    EXPECT_EQ(subscribe_text(*node, session, "alarms/los/severity"),
              R"({"alarms/los/severity":0})");

    node->set_value(0);  // unchanged: nothing
    node->set_value(1);
    node->set_value(1);
    node->set_value(0);
    node->periodic_task(false);  // nothing pending

    EXPECT_EQ(session->texts(),
              (std::vector<std::string>{
                  R"({"event":"valueChanged","path":"alarms/los/severity","value":0})",
                  R"({"event":"valueChanged","path":"alarms/los/severity","seq":1,"value":1})",
                  R"({"event":"valueChanged","path":"alarms/los/severity","seq":2,"value":0})",
              }));
    EXPECT_EQ(get_text(*node, "alarms/los/severity"), R"({"alarms/los/severity":0})");
    EXPECT_EQ(history_texts(db),
              (std::vector<std::string>{"1 alarms/los/severity 1", "2 alarms/los/severity 0"}));
}

TEST(StatusValue, SubscriberGetsTheCurrentValueFirst) {
    dh_db db;
    auto node = status_value<bool>::create(db, "data/configStatus", false, 1);
    // This change takes seq 1 before anyone listens. The later subscriber sees true as a snapshot
    // without seq, and the next change arrives as seq 2.
    node->set_value(true);
    auto session = std::make_shared<recording_session>();
    EXPECT_EQ(subscribe_text(*node, session, "data/configStatus"), R"({"data/configStatus":true})");
    node->set_value(false);
    EXPECT_EQ(session->texts(),
              (std::vector<std::string>{
                  R"({"event":"valueChanged","path":"data/configStatus","value":true})",
                  R"({"event":"valueChanged","path":"data/configStatus","seq":2,"value":false})",
              }));
}

TEST(StatusValue, ChangeBeforeAttachWaitsForDelayCycles) {
    auto node = std::make_shared<severity_node>("severity", 0u, 2);
    node->set_value(1);          // not in a database: stays pending
    node->periodic_task(false);  // and is not counted
    dh_db db;
    db.add_node("alarms/los", node);
    auto session = std::make_shared<recording_session>();
    subscribe_text(*node, session, "alarms/los/severity");
    EXPECT_EQ(get_text(*node, "alarms/los/severity"), R"({"alarms/los/severity":0})");

    node->periodic_task(false);
    node->set_value(1);  // the same value again leaves the count alone
    node->periodic_task(false);
    EXPECT_EQ(session->count(), 1u) << "only the snapshot so far";
    // With a delay of 2, the two attached cycles above are only counted and this third one
    // publishes. The cycle run before add_node does not count, otherwise the value would have gone
    // out one cycle earlier.
    node->periodic_task(false);
    ASSERT_EQ(session->count(), 2u);
    EXPECT_EQ(session->texts()[1],
              R"({"event":"valueChanged","path":"alarms/los/severity","seq":1,"value":1})");
    EXPECT_EQ(get_text(*node, "alarms/los/severity"), R"({"alarms/los/severity":1})");
    node->periodic_task(false);
    EXPECT_EQ(session->count(), 2u);
}

TEST(StatusValue, ANewChangeStartsItsOwnCount) {
    auto node = std::make_shared<severity_node>("severity", 0u, 2);
    node->set_value(1);
    {
        // The inner scope ends the first database, which detaches the node so that the next
        // set_value becomes pending instead of being published at once.
        dh_db first;
        first.add_node("alarms/los", node);
        node->periodic_task(false);  // one cycle counted for the change to 1
        node->set_value(0);          // withdrawn before it went out
    }
    node->set_value(1);  // detached again: a new pending change
    dh_db second;
    second.add_node("alarms/los", node);
    // A leftover count of 1 from the first database would make the second of these cycles publish.
    // The node has to wait through both and sends the value in the third.
    node->periodic_task(false);
    node->periodic_task(false);
    EXPECT_EQ(get_text(*node, "p"), R"({"p":0})") << "the old count must not carry over";
    node->periodic_task(false);
    EXPECT_EQ(get_text(*node, "p"), R"({"p":1})");
}

TEST(StatusValue, ZeroDelayPublishesAtTheFirstCycle) {
    auto node = std::make_shared<severity_node>("severity", 0u, 0);
    node->set_value(2);
    dh_db db;
    db.add_node("alarms/x", node);
    node->periodic_task(false);
    // The path given to get is used as the key of the answer, so a short "p" does although the
    // node lives at alarms/x/severity.
    EXPECT_EQ(get_text(*node, "p"), R"({"p":2})");
}

// Treats all odd severities as one value.
struct same_parity {
    // Chosen so that unequal numbers can compare equal, which shows that the node asks this
    // function and not operator==.
    bool operator()(unsigned int a, unsigned int b) const { return a % 2 == b % 2; }
};

TEST(StatusValue, EqualityIsTheGivenComparison) {
    dh_db db;
    auto node = status_value<unsigned int, same_parity>::create(db, "alarms/x/severity", 1u, 1);
    auto session = std::make_shared<recording_session>();
    subscribe_text(*node, session, "alarms/x/severity");
    // 1 and 3 are both odd, so nothing is published. 2 differs in parity and goes out, which makes
    // two events together with the snapshot.
    node->set_value(3);
    node->set_value(2);
    EXPECT_EQ(session->count(), 2u);
    EXPECT_EQ(get_text(*node, "p"), R"({"p":2})");
}

TEST(StatusValue, Descriptions) {
    dh_db db;
    auto flag = status_value<bool>::create(db, "data/configStatus", false, 1);
    auto severity = severity_node::create(db, "alarms/los/severity", 0u, 3);
    severity->set_poll_interval(1000);
    // A status value lists pollInterval even when it is 0, and delayCycles is the number given at
    // creation.
    EXPECT_EQ(info_text(*flag),
              R"({"path":"data/configStatus","subscribers":0,"type":"status value",)"
              R"("valueType":"bool","capabilities":{"read":true,"subscribe":true},)"
              R"("hysteresis":{"lessFunction":"std::equal_to<bool>","delayCycles":1,)"
              R"("pollInterval":0}})");
    EXPECT_EQ(info_text(*severity),
              R"({"path":"alarms/los/severity","subscribers":0,"type":"status value",)"
              R"("valueType":"unsigned int","capabilities":{"read":true,"subscribe":true},)"
              R"("hysteresis":{"lessFunction":"std::equal_to<unsigned int>","delayCycles":3,)"
              R"("pollInterval":1000}})");
    EXPECT_EQ(flag->get_info(), "status value (read,subscribe)");
    EXPECT_FALSE(flag->accesses_owner());
}

TEST(ConstValue, AnswersItsValueAndDescribesItself) {
    dh_db db;
    // 14.5 has an exact binary form, so widening the float to double leaves the text at 14.5.
    auto gain_min = const_value<double>::create(db, "data/gainMinThreshold", 14.5f);
    auto version = const_value<std::string>::create(db, "data/version", "1.2.3");
    EXPECT_EQ(get_text(*gain_min, "data/gainMinThreshold"), R"({"data/gainMinThreshold":14.5})");
    EXPECT_EQ(get_text(*version, "data/version"), R"({"data/version":"1.2.3"})");
    EXPECT_EQ(info_text(*gain_min),
              R"({"type":"const value","valueType":"double","capabilities":{"read":true}})");
    EXPECT_EQ(info_text(*version),
              R"({"type":"const value","valueType":"string","capabilities":{"read":true}})");
    EXPECT_EQ(version->get_info(), "const value (read)");
    EXPECT_FALSE(version->accesses_owner());
}

TEST(ConstValue, RefusesNonFiniteNumbers) {
    dh_db db;
    // The check happens inside create and throws, so the node is not added; the empty list at the
    // end confirms it for both calls. Negative infinity gets the same text as any infinite value.
    expect_dh_error(
        [&] { const_value<double>::create(db, "data/a", std::numeric_limits<float>::quiet_NaN()); },
        -61, "Argument value is NaN.");
    expect_dh_error(
        [&] { const_value<float>::create(db, "data/b", -std::numeric_limits<float>::infinity()); },
        -61, "Argument value is infinite.");
    EXPECT_TRUE(db.list_nodes("").empty());
}

}  // namespace
