// Owners' lanes: operations that may block on hardware run on one thread per
// owner, in order, so one owner whose device hangs holds up only its own
// nodes; queued reads of one node share one call; a lane's queue is bounded;
// operations of gone clients are dropped; a line that does not answer fails
// the waiting operations at once.
#include "api-server/owner_lanes.hh"
#include "tests/dh_api_server/support/test_server.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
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

// Records the order operations ran in, and what they answered.
struct recorder {
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<std::string> answers;
    dh_api_server::owner_lanes::work_fn work(int n, gate* g = nullptr) {
        return [this, n, g] {
            {
                std::lock_guard lock(mutex);
                ran.push_back(n);
            }
            return g != nullptr ? g->pass() : api_result{200, std::to_string(n)};
        };
    }
    dh_api_server::owner_lanes::done_fn done() {
        return [this](const api_result& r) {
            std::lock_guard lock(mutex);
            answers.push_back(std::to_string(r.status) + " " + r.json);
        };
    }
    std::size_t answered() {
        std::lock_guard lock(mutex);
        return answers.size();
    }
};

owner_lanes::answering_fn always_answering() {
    return [](const owner_lanes::lane_key&) { return true; };
}

// One thread per owner: its operations run one at a time in the order they
// came; a blocked owner holds up nobody else.
TEST(OwnerLanes, RunOneAtATimeInOrderAndABlockedOwnerHoldsUpNoOther) {
    owner_lanes lanes(64, always_answering());
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    gate g;
    recorder r;
    EXPECT_EQ(lanes.submit(a, "a", nullptr, r.work(0, &g), r.done()),
              owner_lanes::submitted::queued);
    ASSERT_TRUE(g.wait_waiting(1));
    for (int i = 1; i < 20; ++i) lanes.submit(a, "a", nullptr, r.work(i), r.done());
    EXPECT_EQ(lanes.running(a), 1u);
    EXPECT_EQ(lanes.queued(a), 19u);

    std::promise<api_result> other;
    lanes.submit(
        b, "b", nullptr,
        [] {
            return api_result{200, "{}"};
        },
        [&](const api_result& result) { other.set_value(result); });
    auto answer = other.get_future();
    ASSERT_EQ(answer.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 200u);
    EXPECT_EQ(lanes.threads(), 2u);

    g.release();
    ASSERT_TRUE(eventually([&] { return r.answered() == 20; }));
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(r.ran, expected);
}

// At shutdown a lane finishes what runs and starts nothing more: a silent
// device must not make the stop wait for every queued request in turn.
TEST(OwnerLanes, StopLetsRunningWorkFinishAndStartsNoQueuedWork) {
    owner_lanes lanes(64, always_answering());
    auto a = std::make_shared<int>(1);
    gate g;
    recorder r;
    for (int i = 0; i < 5; ++i) lanes.submit(a, "a", nullptr, r.work(i, &g), r.done());
    ASSERT_TRUE(g.wait_waiting(1));

    lanes.stop();
    EXPECT_EQ(lanes.submit(a, "a", nullptr, r.work(9), r.done()), owner_lanes::submitted::full);
    EXPECT_EQ(lanes.threads(), 0u);
    g.release();
    lanes.join();
    EXPECT_EQ(r.answered(), 1u);
    EXPECT_EQ(g.calls, 1u);
}

// A read joins a read of the same node that has not started; one that has
// started may have read the device before a write queued after it.
TEST(OwnerLanes, ReadsJoinOnlyAQueuedReadAndAFullLaneRefuses) {
    owner_lanes lanes(2, always_answering());
    auto owner = std::make_shared<int>(1);
    gate g;
    recorder r;
    int node = 0, other_node = 0;
    EXPECT_EQ(lanes.submit(owner, "n", &node, r.work(0, &g), r.done()),
              owner_lanes::submitted::queued);
    ASSERT_TRUE(g.wait_waiting(1));
    EXPECT_EQ(lanes.submit(owner, "n", &node, r.work(1), r.done()), owner_lanes::submitted::queued);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lanes.submit(owner, "n", &node, r.work(2), r.done()),
                  owner_lanes::submitted::joined);
    EXPECT_EQ(lanes.submit(owner, "o", &other_node, r.work(3), r.done()),
              owner_lanes::submitted::queued);
    EXPECT_EQ(lanes.submit(owner, "o", nullptr, r.work(4), r.done()), owner_lanes::submitted::full);
    // Clean-up that must run is taken past the limit.
    EXPECT_EQ(lanes.submit(owner, "o", nullptr, r.work(5), r.done(), {}, {.bounded = false}),
              owner_lanes::submitted::queued);

    g.release();
    ASSERT_TRUE(eventually([&] { return r.answered() == 7; }));
    EXPECT_EQ(r.ran, (std::vector<int>{0, 1, 3, 5}));
}

// A read sent after a write (or any other operation that is no read) of the
// same lane never joins a read queued before it: it would answer what the
// node held before the write.
TEST(OwnerLanes, AReadAfterAWriteJoinsNoReadQueuedBeforeIt) {
    owner_lanes lanes(8, always_answering());
    auto owner = std::make_shared<int>(1);
    gate g;
    recorder r;
    int node = 0;
    EXPECT_EQ(lanes.submit(owner, "busy", nullptr, r.work(0, &g), r.done()),
              owner_lanes::submitted::queued);
    ASSERT_TRUE(g.wait_waiting(1));
    EXPECT_EQ(lanes.submit(owner, "n", &node, r.work(1), r.done()), owner_lanes::submitted::queued);
    EXPECT_EQ(lanes.submit(owner, "n", nullptr, r.work(2), r.done()),
              owner_lanes::submitted::queued);
    EXPECT_EQ(lanes.submit(owner, "n", &node, r.work(3), r.done()), owner_lanes::submitted::queued);
    EXPECT_EQ(lanes.submit(owner, "n", &node, r.work(4), r.done()), owner_lanes::submitted::joined);
    g.release();
    ASSERT_TRUE(eventually([&] { return r.answered() == 5; }));
    EXPECT_EQ(r.ran, (std::vector<int>{0, 1, 2, 3}));
}

// An operation whose client left before it started is never run; one with a
// client still waiting runs for that client.
TEST(OwnerLanes, OperationsOfGoneClientsAreDropped) {
    owner_lanes lanes(64, always_answering());
    auto owner = std::make_shared<int>(1);
    gate g;
    recorder r;
    int node = 0;
    std::atomic<bool> gone{false};
    const auto is_gone = [&] { return gone.load(); };
    lanes.submit(owner, "n", nullptr, r.work(0, &g), r.done());
    ASSERT_TRUE(g.wait_waiting(1));
    lanes.submit(owner, "n", nullptr, r.work(1), r.done(), is_gone);  // a write
    lanes.submit(owner, "n", &node, r.work(2), r.done(), is_gone);    // a read ...
    lanes.submit(owner, "n", &node, r.work(2), r.done());             // ... joined by a live one
    lanes.submit(owner, "n", nullptr, r.work(3), r.done());
    gone = true;
    g.release();
    ASSERT_TRUE(eventually([&] { return r.answered() == 4; }));
    EXPECT_EQ(r.ran, (std::vector<int>{0, 2, 3}));
}

// Reads joined to a queued one whose clients have gone are let go as more
// join (a client that leaves frees its connection, so nothing else bounds
// them); every live one gets the answer. While the line does not answer, a
// joiner is refused at once, like any other arriving operation.
TEST(OwnerLanes, JoinedReadsOfGoneClientsAreLetGo) {
    std::atomic<bool> answering{true};
    owner_lanes lanes(8, [&](const owner_lanes::lane_key&) { return answering.load(); });
    auto owner = std::make_shared<int>(1);
    gate g;
    recorder r;
    int node = 0;
    lanes.submit(owner, "n", nullptr, r.work(0, &g), r.done());
    ASSERT_TRUE(g.wait_waiting(1));
    ASSERT_EQ(lanes.submit(owner, "n", &node, r.work(1), r.done()), owner_lanes::submitted::queued);
    // Each gone joiner's answer holds a token, as a waiter holds its session.
    auto token = std::make_shared<int>(0);
    for (int i = 0; i < 10'000; ++i)
        ASSERT_EQ(
            lanes.submit(
                owner, "n", &node, r.work(2), [token](const api_result&) {}, [] { return true; }),
            owner_lanes::submitted::joined);
    EXPECT_LE(token.use_count() - 1, 8) << "waiters of gone clients are kept";
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(lanes.submit(owner, "n", &node, r.work(2), r.done()),
                  owner_lanes::submitted::joined);
    answering = false;  // the running exchange gives up
    EXPECT_EQ(lanes.submit(owner, "n", &node, r.work(2), r.done()),
              owner_lanes::submitted::unavailable);
    answering = true;
    g.release();
    ASSERT_TRUE(eventually([&] { return r.answered() == 102; }));
    EXPECT_EQ(r.ran, (std::vector<int>{0, 1}));
    for (std::size_t i = 1; i < r.answers.size(); ++i) EXPECT_EQ(r.answers[i], "200 1");
}

// While the lane's line does not answer, one operation probes it; the
// queued ones and those arriving meanwhile are answered 503 -5 at once.
// Subscriptions, which make no exchange, are neither refused nor failed:
// they run in their turn.
TEST(OwnerLanes, ALineThatDoesNotAnswerFailsTheOthersAtOnce) {
    std::atomic<bool> answering{true};
    owner_lanes lanes(64, [&](const owner_lanes::lane_key&) { return answering.load(); });
    auto owner = std::make_shared<int>(1);
    gate g;
    recorder r;
    lanes.submit(owner, "data/gain", nullptr, r.work(0, &g), r.done());
    ASSERT_TRUE(g.wait_waiting(1));
    for (int i = 1; i < 4; ++i) lanes.submit(owner, "data/gain", nullptr, r.work(i), r.done());
    EXPECT_EQ(
        lanes.submit(owner, "config/gain", nullptr, r.work(7), r.done(), {}, {.needs_line = false}),
        owner_lanes::submitted::queued);
    answering = false;  // the running exchange gives up
    EXPECT_EQ(lanes.submit(owner, "data/gain", nullptr, r.work(9), r.done()),
              owner_lanes::submitted::unavailable);
    EXPECT_EQ(
        lanes.submit(owner, "config/gain", nullptr, r.work(8), r.done(), {}, {.needs_line = false}),
        owner_lanes::submitted::queued);
    g.release();
    ASSERT_TRUE(eventually([&] { return r.answered() == 6; }));
    EXPECT_EQ(r.ran, (std::vector<int>{0, 7, 8}));
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(r.answers[i].rfind("503 ", 0), 0u) << r.answers[i];
        EXPECT_NE(r.answers[i].find(R"("code":-5)"), std::string::npos) << r.answers[i];
    }
    // An idle lane lets the next operation probe the line; it then answers.
    EXPECT_EQ(lanes.submit(owner, "data/gain", nullptr, r.work(4), r.done()),
              owner_lanes::submitted::queued);
    ASSERT_TRUE(eventually([&] { return r.answered() == 7; }));
    EXPECT_EQ(r.answers.back(), "200 4");
}

// A listing whose nodes share a line that does not answer tries that line
// once: its other nodes answer -5 at once, not after a give-up each, and
// nodes of other lanes are read as usual.
TEST(OwnerLanes, AListingTriesALineThatDoesNotAnswerOnce) {
    test_server server;
    auto& db = server.api().get_db();
    const auto& owner = server.tree().owner;
    owner->release();
    for (const char* path : {"line/a", "line/b", "line/c"})
        dh::api::volatile_value<&test_owner::slow_read>::create(db, path, owner);
    dh::api::volatile_value<&test_owner::pin_read>::create(db, "line/pin", owner);
    server.api().serial_line("/dev/ttyTEST0", owner)->gave_up();

    client<tcp> c(tcp_endpoint(server.port()));
    const unsigned int before = owner->slow_reads();
    const auto listing = c.get("/v1/nodes/line/");
    EXPECT_EQ(owner->slow_reads() - before, 1u);
    const std::string& body = listing.body();
    EXPECT_NE(body.find(R"("line/pin":7.0)"), std::string::npos) << body;
    EXPECT_EQ(body.find(R"(42.5)"), body.rfind(R"(42.5)")) << body;
    std::size_t refused = 0;
    for (auto at = body.find("its line gave up"); at != std::string::npos;
         at = body.find("its line gave up", at + 1))
        ++refused;
    EXPECT_EQ(refused, 2u) << body;
}

// Through the server: with one owner's lane full of blocked commands, a
// node of another owner, a status value, a constant and the descriptions
// still answer; the
// next request for the blocked owner is answered 503 -5 at once.
TEST(OwnerLanes, ServerAnswersOtherOwnersWhileOneIsStuck) {
    dh_api_limits limits;
    limits.max_lane_queue = 2;
    test_server server(limits);
    auto& owner = *server.tree().owner;
    // A node of the same owner that uses other hardware: the owner names a
    // lane of its own for its function.
    dh::api::volatile_value<&test_owner::pin_read>::create(server.api().get_db(), "lane/pin",
                                                           server.tree().owner);

    ws_client<local> ws(unix_endpoint(server.socket_path()));
    ASSERT_TRUE(ws.connected());
    const auto send_command = [&](int i) {
        return ws.send(R"({"id":)" + std::to_string(i) +
                       R"(,"op":"write","path":"slow/command","value":true})");
    };
    ASSERT_TRUE(send_command(0));
    ASSERT_TRUE(owner.wait_blocked(1));
    ASSERT_TRUE(send_command(1));
    ASSERT_TRUE(send_command(2));
    // One runs, two wait: the answer to a request after them shows the
    // session has handed them over.
    EXPECT_EQ(dh_json_to_string(ws.call(R"({"id":"v","op":"get","path":"data/version"})")),
              R"({"id":"v","result":{"data/version":"1.2.3"}})");
    const auto refused = ws.call(R"({"id":"x","op":"write","path":"slow/command","value":true})");
    EXPECT_EQ(dh_json_to_string(refused),
              R"({"id":"x","error":{"code":-5,"message":"The device of slow/command is )"
              R"(busy: 2 requests already wait for it"}})");

    client<tcp> c(tcp_endpoint(server.port()));
    const auto full = c.request(http::verb::post, "/v1/nodes/slow/command", "true");
    EXPECT_EQ(full.result_int(), 503);
    EXPECT_EQ(c.get("/v1/nodes/data/other").body(), R"({"data/other":7.0})");
    EXPECT_EQ(c.get("/v1/nodes/lane/pin").body(), R"({"lane/pin":7.0})");
    EXPECT_EQ(c.get("/v1/nodes/data/status").body(), R"({"data/status":0})");
    EXPECT_EQ(c.get("/v1/nodes/data/version").body(), R"({"data/version":"1.2.3"})");
    // Descriptions ask no device: the blocked owner's nodes are described.
    EXPECT_EQ(c.get("/v1/info/slow/command").result_int(), 200);
    EXPECT_TRUE(parse_json(c.get("/v1/info/").body()).HasMember("slow/command"));

    owner.release();
    for (int i = 0; i < 3; ++i) {
        const auto message = ws.read();
        ASSERT_TRUE(message.has_value());
        EXPECT_NE(message->find(R"("result":{"slow/command":true})"), std::string::npos)
            << *message;
    }
}

// A quarter of each device's queue is kept for the Unix socket: TCP clients
// that fill theirs are refused, while a Unix-socket client's operation still
// waits its turn.
TEST(OwnerLanes, TcpClientsCannotFillTheUnixSocketsShareOfAQueue) {
    test_server server;  // 64 places per lane: 48 for TCP
    auto& owner = *server.tree().owner;
    client<tcp> first(tcp_endpoint(server.port()));
    ASSERT_TRUE(
        first.send_raw("POST /v1/nodes/slow/command HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
                       "4\r\n\r\ntrue"));
    ASSERT_TRUE(owner.wait_blocked(1));

    // Twelve more than the TCP share: each client is a thread, which costs
    // under an emulated processor.
    constexpr int tcp_writers = 60;
    std::atomic<int> refused{0};
    std::vector<std::future<unsigned int>> writers;
    writers.reserve(tcp_writers);
    for (int i = 0; i < tcp_writers; ++i)
        writers.push_back(std::async(std::launch::async, [&] {
            client<tcp> c(tcp_endpoint(server.port()));
            const auto status =
                c.request(http::verb::post, "/v1/nodes/slow/command", "true").result_int();
            if (status == 503) ++refused;
            return status;
        }));
    ASSERT_TRUE(eventually([&] { return refused.load() == tcp_writers - 48; }));

    // Over the Unix socket the write is taken: the answer to a request after
    // it comes first, with nothing before it.
    ws_client<local> ws(unix_endpoint(server.socket_path()));
    ASSERT_TRUE(ws.connected());
    ASSERT_TRUE(ws.send(R"({"id":1,"op":"write","path":"slow/command","value":true})"));
    std::vector<std::string> before;
    EXPECT_EQ(dh_json_to_string(ws.call(R"({"id":"v","op":"get","path":"data/version"})", &before)),
              R"({"id":"v","result":{"data/version":"1.2.3"}})");
    EXPECT_TRUE(before.empty()) << before.front();
    owner.release();
    const auto answer = ws.read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, R"({"id":1,"result":{"slow/command":true}})");
    unsigned int served = 0;
    for (auto& w : writers) served += w.get() == 200 ? 1 : 0;
    EXPECT_EQ(served, 48u);
}

// Five concurrent reads of one node: the first runs, the four that come
// while it runs share one call after it.
TEST(OwnerLanes, ConcurrentReadsOfOneNodeShareACall) {
    test_server server;
    auto& owner = *server.tree().owner;
    ws_client<local> ws(unix_endpoint(server.socket_path()));
    ASSERT_TRUE(ws.connected());
    const auto send_read = [&](int i) {
        return ws.send(R"({"id":)" + std::to_string(i) + R"(,"op":"get","path":"data/slow"})");
    };
    ASSERT_TRUE(send_read(0));
    ASSERT_TRUE(owner.wait_blocked(1));
    for (int i = 1; i < 5; ++i) ASSERT_TRUE(send_read(i));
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
    EXPECT_EQ(owner.slow_reads(), 2u);
}

// One session's writes to a node, sent without waiting for the answers,
// take effect in the order sent: the last one sent wins, and the change
// events come in that order too. A read sent after a write was answered
// sees it.
TEST(Consistency, WritesOfOneSessionApplyInOrderAndReadsSeeAnsweredWrites) {
    test_server server;
    ws_client<local> ws(unix_endpoint(server.socket_path()));
    ASSERT_TRUE(ws.connected());
    std::vector<std::string> events;
    ASSERT_EQ(
        dh_json_to_string(ws.call(R"({"id":"s","op":"subscribe","path":"config/level"})", &events)),
        R"({"id":"s","result":{"config/level":1.0}})");
    constexpr int writes = 50;
    for (int i = 2; i < writes + 2; ++i)
        ASSERT_TRUE(ws.send(R"({"id":)" + std::to_string(i) +
                            R"(,"op":"write","path":"config/level","value":)" + std::to_string(i) +
                            "}"));
    // Answers and events arrive; collect until the last write's answer.
    std::vector<double> changes;
    int answers = 0;
    while (answers < writes) {
        const auto message = ws.read();
        ASSERT_TRUE(message.has_value()) << "answers so far: " << answers;
        const auto doc = parse_json(*message);
        if (doc.HasMember("event")) {
            changes.push_back(doc["value"].GetDouble());
        } else {
            EXPECT_TRUE(doc.HasMember("result")) << *message;
            ++answers;
        }
    }
    const auto read = ws.call(R"({"id":"r","op":"get","path":"config/level"})");
    EXPECT_EQ(read["result"]["config/level"].GetDouble(), writes + 1.0);
    client<tcp> c(tcp_endpoint(server.port()));
    EXPECT_EQ(c.get("/v1/nodes/config/level").body(),
              R"({"config/level":)" + std::to_string(writes + 1) + ".0}");
    // Every change event was published before its write was answered.
    ASSERT_EQ(changes.size(), static_cast<std::size_t>(writes));
    for (int i = 0; i < writes; ++i) EXPECT_EQ(changes[static_cast<std::size_t>(i)], i + 2.0);
}

// A client that goes frees its connection at once, whatever of its own
// still waits in a busy lane: a request (with another pipelined behind it),
// an event stream's setup, the end of
// a WebSocket session's subscription. What had not started never runs: the
// owner never sees the request, the stream never subscribes.
TEST(Consistency, AnOperationOfAClosedConnectionIsNeverRun) {
    test_server server;
    auto& owner = *server.tree().owner;
    auto& level = *server.tree().level;
    ws_client<tcp> subscribed(tcp_endpoint(server.port()));
    subscribed.call(R"({"id":1,"op":"subscribe","path":"config/level"})");
    ASSERT_EQ(level.subscriber_count(), 1u);

    ws_client<local> blocker(unix_endpoint(server.socket_path()));
    ASSERT_TRUE(blocker.send(R"({"id":1,"op":"get","path":"data/slow"})"));
    ASSERT_TRUE(owner.wait_blocked(1));
    {
        client<tcp> quitter(tcp_endpoint(server.port()));
        ASSERT_TRUE(
            quitter.send_raw("POST /v1/nodes/slow/command HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Length: 4\r\n\r\ntrue"));
        client<tcp> streamer(tcp_endpoint(server.port()));
        ASSERT_TRUE(streamer.send_raw(
            "GET /v1/events?path=config/level HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(
            eventually([&] { return metric(server, "dh_lane_operations_waiting") == "2"; }));
        // A request pipelined behind the waiting one: the close after it is
        // noticed all the same.
        ASSERT_TRUE(quitter.send_raw("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        subscribed.close();
        ASSERT_TRUE(
            eventually([&] { return metric(server, "dh_lane_operations_waiting") == "3"; }));
    }  // the HTTP clients go
    // The server notices at once and frees the connections (the blocker and
    // the scrape remain), before anything of theirs could start.
    ASSERT_TRUE(eventually([&] { return metric(server, "dh_connections_open") == "2"; }));
    owner.release();
    ASSERT_TRUE(blocker.read().has_value());
    client<tcp> c(tcp_endpoint(server.port()));
    EXPECT_EQ(c.get("/v1/nodes/data/slow").body(), R"({"data/slow":42.5})");
    EXPECT_EQ(owner.slow_commands(), 0u);
    EXPECT_TRUE(eventually([&] { return level.subscriber_count() == 0; }));
}

TEST(Port, PortZeroBindsAFreePortThatTheLogNames) {
    msg_log::capture cap;
    test_server server;
    ASSERT_NE(server.port(), 0u);
    client<tcp> c(tcp_endpoint(server.port()));
    EXPECT_EQ(c.get("/v1/health").result_int(), 200);
    bool named = false;
    for (const auto& r : cap.records("dh_api"))
        named = named || r.message.find("on 127.0.0.1:" + std::to_string(server.port()) +
                                        ", [::1]:" + std::to_string(server.port()) + " and ") !=
                             std::string::npos;
    EXPECT_TRUE(named);
}

}  // namespace
