// Owners' lanes: operations that may block on hardware run per owner, so one
// owner whose device hangs holds up only its own nodes; reads of one node
// share one call; a lane's queue is bounded.
#include "platform/dh_api/server/owner_lanes.hh"
#include "tests/dh_api_server/support/test_server.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace dh_test;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;
using dh_api_server::api_result;
using dh_api_server::owner_lanes;

// A gate that work items wait at until it opens.
struct gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    unsigned int waiting = 0;
    unsigned int calls = 0;

    api_result pass() {
        std::unique_lock lock(mutex);
        ++calls;
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        --waiting;
        return {200, "{\"n\":1}"};
    }
    bool wait_waiting(unsigned int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(OwnerLanes, OneOwnersBlockedWorkLeavesTheOthersTheirThreads) {
    boost::asio::thread_pool pool(3);
    owner_lanes lanes(pool, 2, 8);
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    gate g;
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lanes.submit(
                      a, nullptr, [&] { return g.pass(); }, [&](const api_result&) { ++done; }),
                  owner_lanes::submitted::queued);
    ASSERT_TRUE(g.wait_waiting(2));
    EXPECT_EQ(lanes.running(a), 2u);
    EXPECT_EQ(lanes.queued(a), 3u);

    std::promise<api_result> other;
    lanes.submit(
        b, nullptr,
        [] {
            return api_result{200, "{}"};
        },
        [&](const api_result& r) { other.set_value(r); });
    auto answer = other.get_future();
    ASSERT_EQ(answer.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 200u);

    g.release();
    EXPECT_TRUE(eventually([&] { return done.load() == 5; }));
    pool.join();
}

// At shutdown a lane finishes what runs and starts nothing more: a silent
// device must not make the stop wait for every queued request in turn.
TEST(OwnerLanes, StopLetsRunningWorkFinishAndStartsNoQueuedWork) {
    boost::asio::thread_pool pool(3);
    owner_lanes lanes(pool, 2, 8);
    auto a = std::make_shared<int>(1);
    gate g;
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i)
        lanes.submit(
            a, nullptr, [&] { return g.pass(); }, [&](const api_result&) { ++done; });
    ASSERT_TRUE(g.wait_waiting(2));

    lanes.stop();
    EXPECT_EQ(lanes.submit(
                  a, nullptr, [&] { return g.pass(); }, [&](const api_result&) { ++done; }),
              owner_lanes::submitted::full);
    g.release();
    pool.join();
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(g.calls, 2u);
    lanes.clear();
}

TEST(OwnerLanes, ReadsOfOneNodeJoinAndAFullLaneRefuses) {
    boost::asio::thread_pool pool(2);
    owner_lanes lanes(pool, 1, 1);
    auto owner = std::make_shared<int>(1);
    gate g;
    int node = 0, other_node = 0;
    std::vector<std::string> results;
    std::mutex results_mutex;
    const auto record = [&](const api_result& r) {
        std::lock_guard lock(results_mutex);
        results.push_back(r.json);
    };
    EXPECT_EQ(lanes.submit(
                  owner, &node, [&] { return g.pass(); }, record),
              owner_lanes::submitted::queued);
    ASSERT_TRUE(g.wait_waiting(1));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(lanes.submit(
                      owner, &node, [&] { return g.pass(); }, record),
                  owner_lanes::submitted::joined);
    // One running, one waiting: the lane is full for anything else.
    EXPECT_EQ(lanes.submit(
                  owner, &other_node, [&] { return g.pass(); }, record),
              owner_lanes::submitted::queued);
    EXPECT_EQ(lanes.submit(
                  owner, nullptr, [&] { return g.pass(); }, record),
              owner_lanes::submitted::full);
    // Clean-up that must run is taken past the limit.
    EXPECT_EQ(lanes.submit(
                  owner, nullptr, [] { return api_result{}; }, record, false),
              owner_lanes::submitted::queued);

    g.release();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(results_mutex);
        return results.size() == 7;
    }));
    EXPECT_EQ(g.calls, 2u) << "five reads of one node made one call";
    pool.join();
}

// Through the server: with one owner's lane full of blocked commands, a
// node of another owner, a status value and a constant still answer; the
// next request for the blocked owner is answered 503 -5 at once.
TEST(OwnerLanes, ServerAnswersOtherOwnersWhileOneIsStuck) {
    dh_api_limits limits;
    limits.worker_threads = 4;
    limits.lane_threads = 2;
    limits.max_lane_queue = 2;
    test_server server(limits);
    auto& owner = *server.tree().owner;
    // A node of the same owner that uses other hardware, in a lane of its own.
    const auto pins_lane = std::make_shared<const int>(0);
    dh::api::volatile_value<&test_owner::quick_read>::create(server.api().get_db(), "lane/pin",
                                                             server.tree().owner)
        ->set_lane(pins_lane);

    ws_client<local> ws(unix_endpoint(server.socket_path()));
    ASSERT_TRUE(ws.connected());
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(ws.send(R"({"id":)" + std::to_string(i) +
                            R"(,"op":"write","path":"slow/command","value":true})"));
    ASSERT_TRUE(owner.wait_blocked(2));
    const auto refused = ws.call(R"({"id":"x","op":"write","path":"slow/command","value":true})");
    EXPECT_EQ(dh_json_to_string(refused),
              R"({"id":"x","error":{"code":-5,"message":"The device of slow/command is not )"
              R"(answering: 2 requests already wait for it"}})");

    client<tcp> c(tcp_endpoint(server.port()));
    const auto full = c.request(http::verb::post, "/v1/nodes/slow/command", "true");
    EXPECT_EQ(full.result_int(), 503);
    EXPECT_EQ(c.get("/v1/nodes/data/other").body(), R"({"data/other":7.0})");
    EXPECT_EQ(c.get("/v1/nodes/lane/pin").body(), R"({"lane/pin":7.0})");
    EXPECT_EQ(c.get("/v1/nodes/data/status").body(), R"({"data/status":0})");
    EXPECT_EQ(c.get("/v1/nodes/data/version").body(), R"({"data/version":"1.2.3"})");

    owner.release();
    for (int i = 0; i < 4; ++i) {
        const auto message = ws.read();
        ASSERT_TRUE(message.has_value());
        EXPECT_NE(message->find(R"("result":{"slow/command":true})"), std::string::npos)
            << *message;
    }
}

// Five concurrent reads of one node, from five clients: one call.
TEST(OwnerLanes, ConcurrentReadsOfOneNodeMakeOneCall) {
    test_server server;
    auto& owner = *server.tree().owner;
    ws_client<local> ws(unix_endpoint(server.socket_path()));
    ASSERT_TRUE(ws.connected());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(
            ws.send(R"({"id":)" + std::to_string(i) + R"(,"op":"get","path":"data/slow"})"));
    ASSERT_TRUE(owner.wait_blocked(1));
    // The fifth request has joined once its session answered something
    // after it: the answers on one session keep the order of handling.
    EXPECT_EQ(dh_json_to_string(ws.call(R"({"id":"v","op":"get","path":"data/version"})")),
              R"({"id":"v","result":{"data/version":"1.2.3"}})");
    owner.release();
    for (int i = 0; i < 5; ++i) {
        const auto message = ws.read();
        ASSERT_TRUE(message.has_value());
        EXPECT_NE(message->find(R"("result":{"data/slow":42.5})"), std::string::npos);
    }
    EXPECT_EQ(owner.slow_reads(), 1u);
}

TEST(Port, PortZeroBindsAFreePortThatTheLogNames) {
    msg_log::capture cap;
    test_server server;
    ASSERT_NE(server.port(), 0u);
    client<tcp> c(tcp_endpoint(server.port()));
    EXPECT_EQ(c.get("/v1/health").result_int(), 200);
    bool named = false;
    for (const auto& r : cap.records("dh_api"))
        named = named || r.message.find("on 127.0.0.1:" + std::to_string(server.port()) + " ") !=
                             std::string::npos;
    EXPECT_TRUE(named);
}

}  // namespace
