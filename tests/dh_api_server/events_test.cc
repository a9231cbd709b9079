// WebSocket and SSE sessions against a real server: requests over WebSocket,
// subscriptions with their snapshot and live events, SSE resume, pings, the
// slow subscriber and the end of subscriptions with the session.
#include "tests/dh_api_server/support/test_server.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dh_test;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;
using dh::api::dh_error;

TEST(WebSocket, RequestsGetOneAnswerEach) {
    test_server server;
    ws_client<local> ws(unix_endpoint(server.socket_path()));
    ASSERT_TRUE(ws.connected()) << ws.error().message();

    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"id":1,"op":"get","path":"data/version"})",
         R"({"id":1,"result":{"data/version":"1.2.3"}})"},
        {R"({"id":"w","op":"write","path":"config/level","value":9})", R"({"id":"w","result":{}})"},
        {R"({"id":2,"op":"get","path":"config/level"})",
         R"({"id":2,"result":{"config/level":9.0}})"},
        {R"({"id":3,"op":"write","path":"command/reboot","value":false})",
         R"({"id":3,"result":{"command/reboot":false}})"},
        {R"({"id":4,"op":"reset","path":"config/level"})", R"({"id":4,"result":{}})"},
        {R"({"id":5,"op":"list","path":"config"})",
         R"({"id":5,"result":{"values":{"config/level":null},"errors":{}}})"},
        {R"({"id":6,"op":"info","path":"data/version"})",
         R"({"id":6,"result":{"type":"const value","valueType":"string","capabilities":{"read":true}}})"},
        {R"({"id":7,"op":"get","path":"data/nope"})",
         R"({"id":7,"error":{"code":-2,"message":"No such node: data/nope"}})"},
        {R"({"id":8,"op":"get","path":"command/reboot"})",
         R"({"id":8,"error":{"code":-95,"message":"Operation not supported"}})"},
        {R"({"id":9,"op":"write","path":"config/level","value":"x"})",
         R"({"id":9,"error":{"code":-22,"message":"Invalid value type: expected float, got string","expected":"float","actual":"string"}})"},
        {R"({"id":10,"op":"write","path":"config/level"})",
         R"({"id":10,"error":{"code":-22,"message":"Missing value"}})"},
        {R"({"id":11,"op":"fly"})",
         R"({"id":11,"error":{"code":-22,"message":"Unknown op: fly"}})"},
        {R"({"id":12})", R"({"id":12,"error":{"code":-22,"message":"Missing op"}})"},
        {R"({"op":"get","path":"data/fail/io"})",
         R"({"id":null,"error":{"code":-5,"message":"Module did not answer"}})"},
        {R"([1,2])", R"({"id":null,"error":{"code":-22,"message":"Request is not an object"}})"},
        {R"({"id":13,)",
         R"({"id":null,"error":{"code":-22,"message":"Malformed JSON: Missing a name for object member. at offset 9"}})"},
        {R"({"id":14,"op":"subscribe","path":"command/reboot"})",
         R"({"id":14,"error":{"code":-95,"message":"Subscription not supported: command/reboot"}})"},
    };
    for (const auto& [request, answer] : cases) {
        ASSERT_TRUE(ws.send(request));
        const auto message = ws.read();
        ASSERT_TRUE(message.has_value()) << request;
        EXPECT_EQ(*message, answer) << request;
    }
}

TEST(WebSocket, SubscribeSendsTheValueThenEveryChange) {
    test_server server;
    auto& status = *server.tree().status;
    status.set_value(3);
    ws_client<tcp> ws(tcp_endpoint(server.port()));
    ASSERT_TRUE(ws.connected());

    std::vector<std::string> events;
    const auto answer = ws.call(R"({"id":1,"op":"subscribe","path":"data/status"})", &events);
    EXPECT_EQ(dh_json_to_string(answer), R"({"id":1,"result":{"data/status":3}})");
    ASSERT_EQ(events.size(), 1u);
    const auto snapshot = parse_json(events[0]);
    EXPECT_STREQ(snapshot["event"].GetString(), "valueChanged");
    EXPECT_STREQ(snapshot["path"].GetString(), "data/status");
    EXPECT_EQ(snapshot["value"].GetUint(), 3u);
    EXPECT_FALSE(snapshot.HasMember("seq"));
    EXPECT_TRUE(snapshot.HasMember("time"));

    std::uint64_t last_seq = 0;
    for (unsigned int v = 4; v < 7; ++v) {
        status.set_value(v);
        const auto message = ws.read();
        ASSERT_TRUE(message.has_value());
        const auto event = parse_json(*message);
        EXPECT_EQ(event["value"].GetUint(), v);
        EXPECT_GT(event["seq"].GetUint64(), last_seq);
        last_seq = event["seq"].GetUint64();
    }
    status.send_error_event(dh_error(-5, "Module did not answer"));
    const auto error = parse_json(ws.read().value_or(""));
    EXPECT_STREQ(error["event"].GetString(), "error");
    EXPECT_EQ(error["seq"].GetUint64(), last_seq + 1);
    EXPECT_EQ(dh_json_to_string(error["error"]),
              R"({"code":-5,"message":"Module did not answer"})");

    // After unsubscribing, the next message is the answer to the next request.
    EXPECT_EQ(dh_json_to_string(ws.call(R"({"id":2,"op":"unsubscribe","path":"data/status"})")),
              R"({"id":2,"result":{}})");
    status.set_value(8);
    EXPECT_EQ(ws.call(R"({"id":3,"op":"get","path":"data/status"})").HasMember("result"), true);
    EXPECT_EQ(status.subscriber_count(), 0u);
}

TEST(WebSocket, SubscriptionToAnOwnerNodeRunsOnAWorker) {
    test_server server;
    ws_client<local> ws(unix_endpoint(server.socket_path()));
    std::vector<std::string> events;
    const auto answer = ws.call(R"({"id":"s","op":"subscribe","path":"config/level"})", &events);
    EXPECT_EQ(dh_json_to_string(answer), R"({"id":"s","result":{"config/level":1.0}})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(parse_json(events[0])["value"].GetDouble(), 1.0);

    // A write from another client reaches this subscriber.
    client<tcp> c(tcp_endpoint(server.port()));
    ASSERT_EQ(c.request(http::verb::put, "/v1/nodes/config/level", "2.5").result_int(), 200);
    const auto event = parse_json(ws.read().value_or(""));
    EXPECT_EQ(event["value"].GetDouble(), 2.5);
}

TEST(WebSocket, BlockedOwnerDoesNotHoldUpOtherRequestsOfTheSession) {
    test_server server;
    ws_client<tcp> ws(tcp_endpoint(server.port()));
    ASSERT_TRUE(ws.send(R"({"id":"slow","op":"get","path":"data/slow"})"));
    ASSERT_TRUE(server.tree().owner->wait_blocked(1));
    ASSERT_TRUE(ws.send(R"({"id":"fast","op":"get","path":"data/version"})"));
    EXPECT_EQ(ws.read().value_or(""), R"({"id":"fast","result":{"data/version":"1.2.3"}})");
    server.tree().owner->release();
    EXPECT_EQ(ws.read().value_or(""), R"({"id":"slow","result":{"data/slow":42.5}})");
}

TEST(WebSocket, OversizedMessageClosesWithTooBig) {
    test_server server;
    ws_client<tcp> ws(tcp_endpoint(server.port()));
    ws.send(std::string(64 * 1024 + 1, ' '));
    EXPECT_FALSE(ws.read().has_value());
    EXPECT_EQ(ws.close_reason().code, websocket::close_code::too_big);
}

TEST(WebSocket, SubscriptionsEndWithTheSession) {
    test_server server;
    {
        ws_client<tcp> ws(tcp_endpoint(server.port()));
        ws.call(R"({"id":1,"op":"subscribe","path":"data/status"})");
        ws.call(R"({"id":2,"op":"subscribe","path":"config/level"})");
        EXPECT_EQ(server.tree().status->subscriber_count(), 1u);
        EXPECT_EQ(server.tree().level->subscriber_count(), 1u);
        ws.close();
    }
    EXPECT_TRUE(eventually([&] { return server.tree().status->subscriber_count() == 0; }));
    EXPECT_TRUE(eventually([&] { return server.tree().level->subscriber_count() == 0; }));
}

// Reads SSE blocks ("...\n\n"), skipping comments.
template <typename Protocol>
std::string next_block(client<Protocol>& c) {
    for (;;) {
        auto block = c.read_until("\n\n");
        if (!block) return {};
        if (block->front() != ':') return *block;
    }
}

std::string block_data(const std::string& block) {
    const auto pos = block.find("data: ");
    return pos == std::string::npos ? std::string() : block.substr(pos + 6, block.size() - pos - 8);
}

TEST(ServerSentEvents, StreamSendsSnapshotThenEventsWithIds) {
    test_server server;
    server.tree().status->set_value(5);
    client<local> c(unix_endpoint(server.socket_path()));
    ASSERT_TRUE(
        c.send_raw("GET /v1/events?path=data/status&path=config%2Flevel HTTP/1.1\r\n"
                   "Host: localhost\r\n\r\n"));
    const auto header = c.read_until("\r\n\r\n");
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->substr(0, header->find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(header->find("Content-Type: text/event-stream\r\n"), std::string::npos);

    // Snapshots, in the order of the paths, without ids.
    const auto first = next_block(c);
    EXPECT_EQ(first.substr(0, 26), "event: valueChanged\ndata: ");
    EXPECT_EQ(parse_json(block_data(first))["value"].GetUint(), 5u);
    const auto second = next_block(c);
    EXPECT_STREQ(parse_json(block_data(second))["path"].GetString(), "config/level");

    server.tree().status->set_value(6);
    const auto change = next_block(c);
    const auto event = parse_json(block_data(change));
    EXPECT_EQ(change, "id: " + server.api().get_db().run_id() + "-" +
                          std::to_string(event["seq"].GetUint64()) +
                          "\nevent: valueChanged\ndata: " + block_data(change) + "\n\n");
    EXPECT_EQ(event["value"].GetUint(), 6u);

    server.tree().status->send_error_event(dh_error(-5, "Module did not answer"));
    const auto error = next_block(c);
    EXPECT_NE(error.find("\nevent: error\ndata: "), std::string::npos) << error;
}

TEST(ServerSentEvents, LastEventIdResumesFromTheHistory) {
    test_server server;
    auto& status = *server.tree().status;
    status.set_value(1);
    const auto after = server.api().get_db().last_sequence();
    status.set_value(2);
    ASSERT_EQ(client<tcp>(tcp_endpoint(server.port()))
                  .request(http::verb::put, "/v1/nodes/config/level", "3")
                  .result_int(),
              200);
    status.set_value(4);

    client<tcp> c(tcp_endpoint(server.port()));
    ASSERT_TRUE(
        c.send_raw("GET /v1/events?path=data/status HTTP/1.1\r\nHost: localhost\r\n"
                   "Last-Event-ID: " +
                   server.api().get_db().run_id() + "-" + std::to_string(after) + "\r\n\r\n"));
    ASSERT_TRUE(c.read_until("\r\n\r\n").has_value());
    // The kept changes of data/status after `after`, no snapshot, then live.
    std::vector<unsigned int> values;
    std::uint64_t last_id = after;
    status.set_value(7);
    for (int i = 0; i < 3; ++i) {
        const auto block = next_block(c);
        ASSERT_FALSE(block.empty());
        const auto id = std::stoull(block.substr(block.find('-') + 1));
        EXPECT_GT(id, last_id);
        last_id = id;
        values.push_back(parse_json(block_data(block))["value"].GetUint());
    }
    EXPECT_EQ(values, (std::vector<unsigned int>{2, 4, 7}));
}

// A resumed stream of an owner's node is set up in the owner's lane. While
// the owner hangs, writes queue before and after the stream's setup, and
// changes of other nodes go on; once the owner is back, every change after
// the resumed id arrives exactly once, in order, wherever it fell.
TEST(ServerSentEvents, ResumeQueuedBehindAHungOwnerMissesNoChange) {
    dh_api_limits limits;
    test_server server(limits);
    auto& db = server.api().get_db();
    auto& owner = *server.tree().owner;
    server.tree().status->set_value(1);
    const auto after = db.last_sequence();

    auto slow = std::async(std::launch::async, [&] {
        return client<tcp>(tcp_endpoint(server.port())).get("/v1/nodes/data/slow").result_int();
    });
    ASSERT_TRUE(owner.wait_blocked(1));
    std::vector<std::future<unsigned int>> writes;
    const auto write_level = [&](int value) {
        writes.push_back(std::async(std::launch::async, [&server, value] {
            return client<tcp>(tcp_endpoint(server.port()))
                .request(http::verb::put, "/v1/nodes/config/level", std::to_string(value))
                .result_int();
        }));
    };
    for (int v = 2; v < 5; ++v) write_level(v);
    server.tree().status->set_value(2);

    client<tcp> c(tcp_endpoint(server.port()));
    ASSERT_TRUE(c.send_raw(
        "GET /v1/events?path=config/level&path=data/status HTTP/1.1\r\nHost: localhost\r\n"
        "Last-Event-ID: " +
        db.run_id() + "-" + std::to_string(after) + "\r\n\r\n"));
    for (int v = 5; v < 8; ++v) write_level(v);
    server.tree().status->set_value(3);
    owner.release();
    EXPECT_EQ(slow.get(), 200u);
    for (auto& w : writes) EXPECT_EQ(w.get(), 200u);

    const auto header = c.read_until("\r\n\r\n");
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->substr(0, header->find("\r\n")), "HTTP/1.1 200 OK");
    std::vector<std::uint64_t> expected;
    for (const auto& entry : db.history_since(after, ""))
        if (entry.path == "config/level" || entry.path == "data/status")
            expected.push_back(entry.seq);
    ASSERT_EQ(expected.size(), 8u);
    std::vector<std::uint64_t> received;
    while (received.size() < expected.size()) {
        const auto block = next_block(c);
        ASSERT_FALSE(block.empty()) << "after " << received.size() << " events";
        ASSERT_EQ(block.rfind("id: ", 0), 0u) << "a snapshot on a resumed stream: " << block;
        received.push_back(std::stoull(block.substr(block.find('-') + 1)));
    }
    EXPECT_EQ(received, expected);
}

// A resumed stream of an owner's node waits for the owner's lane to set up.
// When the events after its id leave the history meanwhile, it cannot be
// served without a gap: it ends without an event, and the next try with
// the same id is a new subscription (snapshots first).
TEST(ServerSentEvents, ResumeWhoseEventsLeftTheHistoryDuringItsSetupEnds) {
    test_server server;
    auto& db = server.api().get_db();
    auto& owner = *server.tree().owner;
    auto& status = *server.tree().status;
    status.set_value(1);
    const std::string request =
        "GET /v1/events?path=config/level&path=data/status HTTP/1.1\r\nHost: localhost\r\n"
        "Last-Event-ID: " +
        db.run_id() + "-" + std::to_string(db.last_sequence()) + "\r\n\r\n";

    auto slow = std::async(std::launch::async, [&] {
        return client<tcp>(tcp_endpoint(server.port())).get("/v1/nodes/data/slow").result_int();
    });
    ASSERT_TRUE(owner.wait_blocked(1));
    client<tcp> resumed(tcp_endpoint(server.port()));
    ASSERT_TRUE(resumed.send_raw(request));
    ASSERT_TRUE(eventually([&] { return metric(server, "dh_lane_operations_waiting") == "1"; }));
    for (std::size_t i = 0; i <= db.history_capacity(); ++i)
        status.set_value(static_cast<unsigned int>(i + 2));
    owner.release();
    EXPECT_EQ(slow.get(), 200u);

    const auto answer = resumed.read_until("\n\nid: ");
    EXPECT_FALSE(answer.has_value()) << "served with a gap: " << *answer;
    EXPECT_EQ(metric(server, "dh_subscribers_dropped_total"), "1");

    client<tcp> again(tcp_endpoint(server.port()));
    ASSERT_TRUE(again.send_raw(request));
    const auto header = again.read_until("\r\n\r\n");
    ASSERT_TRUE(header.has_value());
    const auto first = next_block(again);
    EXPECT_EQ(first.rfind("event: valueChanged\ndata: ", 0), 0u) << "not a snapshot: " << first;
}

TEST(Pings, IdleSessionsGetPingsAndComments) {
    dh_api_limits limits;
    // A session that does not answer a ping within the interval is closed:
    // long enough for a client under emulation to answer in time.
    limits.ping_interval = std::chrono::milliseconds(250);
    test_server server(limits);

    client<tcp> sse(tcp_endpoint(server.port()));
    ASSERT_TRUE(
        sse.send_raw("GET /v1/events?path=data/status HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(sse.read_until("\r\n\r\n").has_value());
    ASSERT_FALSE(next_block(sse).empty());  // snapshot
    EXPECT_EQ(sse.read_until("\n\n").value_or(""), ": ping\n\n");

    // The WebSocket client answers pings itself and sees them through its
    // control callback; a change published after the first ping ends its
    // wait.
    ws_client<tcp> ws(tcp_endpoint(server.port()));
    ws.call(R"({"id":1,"op":"subscribe","path":"data/status"})");
    std::atomic<bool> pinged{false};
    std::thread publisher([&] {
        eventually([&] { return pinged.load(); });
        server.tree().status->set_value(9);
    });
    ws.on_control([&](websocket::frame_type kind) {
        if (kind == websocket::frame_type::ping) pinged = true;
    });
    const auto event = ws.read();
    publisher.join();
    EXPECT_TRUE(pinged.load());
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(parse_json(*event)["value"].GetUint(), 9u);
}

TEST(SlowSubscriber, IsDisconnectedWhileAFastOneGetsEveryEventInOrder) {
    test_server server;
    auto& status = *server.tree().status;
    msg_log::capture cap;

    // The slow client never reads and keeps a small window.
    ws_client<tcp> slow(tcp_endpoint(server.port()), 4096);
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.send(R"({"id":1,"op":"subscribe","path":"data/status"})"));
    ws_client<local> fast(unix_endpoint(server.socket_path()));
    fast.call(R"({"id":1,"op":"subscribe","path":"data/status"})");
    ASSERT_TRUE(eventually([&] { return status.subscriber_count() == 2; }));

    std::atomic<unsigned int> received{0};
    std::atomic<bool> in_order{true};
    std::atomic<unsigned int> last_value{0};  // the reader stops at this value
    auto reader = std::async(std::launch::async, [&] {
        std::uint64_t last_seq = 0;
        unsigned int expected = 1;
        while (auto message = fast.read()) {
            const auto event = parse_json(*message);
            if (!event.HasMember("seq")) continue;  // snapshot
            const unsigned int value = event["value"].GetUint();
            if (event["seq"].GetUint64() <= last_seq || value != expected) in_order = false;
            last_seq = event["seq"].GetUint64();
            ++expected;
            ++received;
            if (value == last_value.load()) break;
        }
    });

    // Publish until the slow one is dropped, keeping the fast one within its
    // own limit. Every event is about 100 bytes: the slow queue fills at
    // 1,000 events once the socket buffers are full.
    unsigned int published = 0;
    while (status.subscriber_count() == 2 && published < 200000) {
        status.set_value(++published);
        if (published - received.load() > 500) {
            ASSERT_TRUE(eventually([&] { return published - received.load() <= 100; }));
        }
    }
    EXPECT_EQ(status.subscriber_count(), 1u);
    last_value = published + 100;
    for (unsigned int i = 0; i < 100; ++i) status.set_value(++published);

    ASSERT_EQ(reader.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(received.load(), published);
    EXPECT_TRUE(in_order.load());

    const auto records = cap.records("dh_api");
    for (const auto& r : records) SCOPED_TRACE(r.message);
    ASSERT_EQ(records.size(), 1u) << records.front().message;
    EXPECT_EQ(records[0].message.substr(0, records[0].message.find(" [")),
              "WebSocket session 1 disconnected: outgoing queue full (1000 messages or 1048576 "
              "bytes)");
}

}  // namespace
