#include "platform/dh_api/value_group.hh"

#include "platform/msg_log/msg_log.hh"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Counts periodic tasks and lets the test wait for the n-th one.
struct counting_node : dh_db_leaf_node {
    using dh_db_leaf_node::dh_db_leaf_node;
    bool accesses_owner() override { return false; }
    void periodic_task(bool forced) override {
        std::lock_guard lock(mutex);
        ++calls;
        last_forced = forced;
        changed.notify_all();
        if (throw_once) {
            throw_once = false;
            throw std::runtime_error("boom");
        }
    }
    bool wait_for(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool last_forced = true;
    bool throw_once = false;
};

TEST(ValueGroup, AddValueSetsPollIntervalOnlyForNonZeroFactor) {
    dh::api::value_group group(1000, 0, 0);
    auto a = std::make_shared<counting_node>("a");
    auto b = std::make_shared<counting_node>("b");
    auto c = std::make_shared<counting_node>("c");
    group.add_value(a, 0);
    group.add_value(b, 1);
    group.add_value(c, 3);
    EXPECT_EQ(a->get_poll_interval(), 0u);
    EXPECT_EQ(b->get_poll_interval(), 1000u);
    EXPECT_EQ(c->get_poll_interval(), 3000u);
    EXPECT_EQ(group.size(), 3u);
}

TEST(ValueGroup, RunCycleCallsEveryNodeAndSurvivesAThrowingOne) {
    msg_log::capture cap;
    dh::api::value_group group(3600 * 1000, 0, 0);  // the thread never fires here
    auto a = std::make_shared<counting_node>("a");
    auto b = std::make_shared<counting_node>("b");
    a->throw_once = true;
    group.add_value(a, 0);
    group.add_value(b, 0);
    group.run_cycle();
    group.run_cycle();
    EXPECT_EQ(a->calls, 2);
    EXPECT_EQ(b->calls, 2);
    EXPECT_FALSE(b->last_forced);
    EXPECT_EQ(group.cycles(), 2u);
    const auto logged = cap.records("value_group");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].severity, msg_log::error);
    EXPECT_EQ(logged[0].message.rfind("periodic_task of a threw: boom", 0), 0u);
}

TEST(ValueGroup, ThreadCyclesUntilStopped) {
    auto node = std::make_shared<counting_node>("n");
    dh::api::value_group group(1, 0, 0);
    group.add_value(node, 1);
    ASSERT_TRUE(node->wait_for(3));
    group.stop();
    const auto after_stop = group.cycles();
    group.stop();  // idempotent
    EXPECT_EQ(group.cycles(), after_stop);
}

TEST(ValueGroup, StopInterruptsALongWait) {
    dh::api::value_group group(3600 * 1000, 0, 0);
    group.stop();  // returns without waiting an hour
    EXPECT_EQ(group.cycles(), 0u);
}

}  // namespace

namespace {

// A node whose poll waits until the test releases it, like a poll of a
// device that does not answer.
struct blocking_node : counting_node {
    using counting_node::counting_node;
    void periodic_task(bool forced) override {
        counting_node::periodic_task(forced);
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return released; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool released = false;
};

TEST(ValueGroup, StopEndsACycleInProgressAfterTheNodeBeingPolled) {
    auto stuck = std::make_shared<blocking_node>("stuck");
    auto next = std::make_shared<counting_node>("next");
    // The group's own thread waits an hour; the cycle runs on a thread of the
    // test, so no cycle can start before both nodes are in.
    dh::api::value_group group(3600 * 1000, 3600 * 1000, 0);
    group.add_value(stuck, 0);
    group.add_value(next, 0);
    std::thread cycle([&group] { group.run_cycle(); });
    ASSERT_TRUE(stuck->wait_for(1));
    group.request_stop();  // returns at once
    stuck->release();
    cycle.join();
    group.stop();
    EXPECT_EQ(group.cycles(), 1u);
    EXPECT_EQ(next->calls, 0);
}

}  // namespace
