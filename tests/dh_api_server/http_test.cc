// The HTTP endpoints against a real server, on loopback and on the Unix
// socket: answers, status codes and error bodies, listings, history, limits
// and the devices' lanes.
#include "tests/dh_api_server/support/test_server.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace dh_test;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;

struct http_case {
    http::verb method;
    std::string target;
    std::string body;
    unsigned int status;
    std::string answer;  // exact body when not empty
    int code = 0;        // else the error's code and message
    std::string message{};
};

// One keep-alive connection runs the whole table, in order.
template <typename Protocol>
void run_cases(client<Protocol>& c, const std::vector<http_case>& cases) {
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(http::to_string(t.method)) + " " + t.target + " " + t.body);
        const response res = c.request(t.method, t.target, t.body);
        ASSERT_TRUE(c.connected()) << c.error().message();
        EXPECT_EQ(res.result_int(), t.status);
        EXPECT_EQ(res[http::field::content_type], "application/json");
        if (!t.answer.empty()) {
            EXPECT_EQ(res.body(), t.answer);
            continue;
        }
        const auto doc = parse_json(res.body());
        ASSERT_TRUE(doc.IsObject() && doc.HasMember("error")) << res.body();
        EXPECT_EQ(doc["error"]["code"].GetInt(), t.code);
        EXPECT_EQ(std::string(doc["error"]["message"].GetString()), t.message);
    }
}

const std::vector<http_case> endpoint_cases = {
    {http::verb::get, "/v1/nodes/data/version", "", 200, R"({"data/version":"1.2.3"})"},
    {http::verb::get, "/v1/nodes/config/level", "", 200, R"({"config/level":1.0})"},
    {http::verb::put, "/v1/nodes/config/level", "5", 200, "{}"},
    {http::verb::get, "/v1/nodes/config/level", "", 200, R"({"config/level":5.0})"},
    {http::verb::post, "/v1/nodes/config/level", "6.5", 200, "{}"},
    {http::verb::get, "/v1/nodes/config%2Flevel", "", 200, R"({"config/level":6.5})"},
    {http::verb::delete_, "/v1/nodes/config/level", "", 200, "{}"},
    {http::verb::get, "/v1/nodes/config/level", "", 200, R"({"config/level":null})"},
    {http::verb::put, "/v1/nodes/command/reboot", "true", 200, R"({"command/reboot":true})"},
    {http::verb::get, "/v1/info/data/version", "", 200,
     R"({"type":"const value","valueType":"string","capabilities":{"read":true}})"},
    {http::verb::get, "/v1/info/command/", "", 200,
     R"({"command/reboot":{"type":"command","valueType":"bool","returnType":"bool","capabilities":{"write":true}}})"},
    // Operations a node does not support.
    {http::verb::get, "/v1/nodes/command/reboot", "", 405, "", -95, "Operation not supported"},
    {http::verb::put, "/v1/nodes/data/version", "1", 405, "", -95, "Operation not supported"},
    {http::verb::delete_, "/v1/nodes/data/version", "", 405, "", -95, "Operation not supported"},
    {http::verb::put, "/v1/nodes/data/", "1", 405, "", -95, "Method not allowed"},
    {http::verb::post, "/v1/health", "{}", 405, "", -95, "Method not allowed"},
    // Unknown nodes and paths that are no node paths.
    {http::verb::get, "/v1/nodes/data/nope", "", 404, "", -2, "No such node: data/nope"},
    {http::verb::get, "/v1/nodes/data//version", "", 404, "", -2, "No such node: data//version"},
    {http::verb::get, "/v1/nodes/data/./version", "", 404, "", -2, "No such node: data/./version"},
    {http::verb::get, "/v1/nodes/data/../data/version", "", 404, "", -2,
     "No such node: data/../data/version"},
    {http::verb::get, "/v1/info/data/nope", "", 404, "", -2, "No such node: data/nope"},
    {http::verb::get, "/v1/nodes//", "", 404, "", -2, "No such node prefix: /"},
    {http::verb::get, "/v1/other", "", 404, "", -2, "No such resource: /v1/other"},
    // Node errors and their status codes.
    {http::verb::get, "/v1/nodes/data/gone", "", 410, "", -2, "Object has been removed"},
    {http::verb::get, "/v1/nodes/data/fail/io", "", 503, "", -5, "Module did not answer"},
    {http::verb::get, "/v1/nodes/data/fail/arg", "", 400, "", -22, "Bad argument"},
    {http::verb::get, "/v1/nodes/data/fail/novalue", "", 400, "", -61, "No value"},
    {http::verb::get, "/v1/nodes/data/fail/runtime", "", 500, "", -1, "Runtime error (boom)"},
    {http::verb::get, "/v1/nodes/data/fail/other", "", 500, "", -1, "Other failure"},
    {http::verb::put, "/v1/nodes/config/level", "1000", 400, "", -22,
     "Level out of range: 0 to 100"},
    // Bodies and queries that are not what the endpoint takes.
    {http::verb::put, "/v1/nodes/config/level", "{\"a\":", 400, "", -22,
     "Malformed JSON: Invalid value. at offset 5"},
    {http::verb::put, "/v1/nodes/config/level", "", 400, "", -22,
     "Malformed JSON: The document is empty. at offset 0"},
    {http::verb::put, "/v1/nodes/config/level", "1 2", 400, "", -22,
     "Malformed JSON: The document root must not be followed by other values. at offset 2"},
    {http::verb::get, "/v1/history?since=-1", "", 400, "", -22, "Invalid since: -1"},
    {http::verb::get, "/v1/events", "", 400, "", -22, "No path given"},
    {http::verb::get, "/v1/events?path=data/nope", "", 404, "", -2, "No such node: data/nope"},
    {http::verb::get, "/v1/events?path=command/reboot", "", 405, "", -95,
     "Subscription not supported: command/reboot"},
    {http::verb::get, "/v1/ws", "", 400, "", -22, "WebSocket upgrade expected"},
};

TEST(HttpEndpoints, AnswersAndErrorsOverTcp) {
    test_server server;
    client<tcp> c(tcp_endpoint(server.port()));
    ASSERT_TRUE(c.connected());
    run_cases(c, endpoint_cases);
}

TEST(HttpEndpoints, AnswersAndErrorsOverUnixSocket) {
    test_server server;
    client<local> c(unix_endpoint(server.socket_path()));
    ASSERT_TRUE(c.connected());
    run_cases(c, endpoint_cases);
}

TEST(HttpEndpoints, TypeMismatchCarriesExpectedAndActual) {
    test_server server;
    client<tcp> c(tcp_endpoint(server.port()));
    const auto res = c.request(http::verb::put, "/v1/nodes/config/level", "\"high\"");
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(res.body(),
              R"({"error":{"code":-22,"message":"Invalid value type: expected float, got string",)"
              R"("expected":"float","actual":"string"}})");
}

TEST(HttpEndpoints, HealthNamesTheHandlerTheDaemonsVersionAndTheRun) {
    dh_api_limits limits;
    limits.version = "1.1.0-4-g0a1b2c3-dirty";
    test_server server(limits);
    const std::string expected = R"({"status":"up","handler":"testd",)"
                                 R"("version":"1.1.0-4-g0a1b2c3-dirty","run":")" +
                                 server.api().get_db().run_id() + "\"}";
    client<tcp> over_tcp(tcp_endpoint(server.port()));
    EXPECT_EQ(over_tcp.get("/v1/health").body(), expected);
    client<local> over_unix(unix_endpoint(server.socket_path()));
    EXPECT_EQ(over_unix.get("/v1/health").body(), expected);
}

TEST(HttpEndpoints, ListingReadsEveryReadableLeafUnderThePrefix) {
    test_server server;
    server.tree().owner->release();  // data/slow answers at once
    client<local> c(unix_endpoint(server.socket_path()));

    const auto data = parse_json(c.get("/v1/nodes/data/").body());
    ASSERT_TRUE(data.IsObject());
    const auto& values = data["values"];
    EXPECT_EQ(values.MemberCount(), 6u);
    EXPECT_STREQ(values["data/version"].GetString(), "1.2.3");
    EXPECT_EQ(values["data/status"].GetUint(), 0u);
    EXPECT_EQ(values["data/slow"].GetDouble(), 42.5);
    const auto& errors = data["errors"];
    EXPECT_EQ(errors.MemberCount(), 6u);
    EXPECT_EQ(errors["data/fail/io"]["code"].GetInt(), -5);
    EXPECT_EQ(errors["data/gone"]["code"].GetInt(), -2);

    // Everything: the command cannot be read and is neither value nor error.
    const auto all = parse_json(c.get("/v1/nodes/").body());
    EXPECT_EQ(all["values"].MemberCount(), 7u);
    EXPECT_FALSE(all["values"].HasMember("command/reboot"));
    EXPECT_FALSE(all["errors"].HasMember("command/reboot"));

    const auto config = parse_json(c.get("/v1/nodes/config/").body());
    EXPECT_EQ(dh_json_to_string(config), R"({"values":{"config/level":1.0},"errors":{}})");
    EXPECT_EQ(c.get("/v1/nodes/nothing/here/").body(), R"({"values":{},"errors":{}})");

    const auto infos = parse_json(c.get("/v1/info/").body());
    EXPECT_EQ(infos.MemberCount(), 15u);
    EXPECT_STREQ(infos["data/status"]["type"].GetString(), "status value");
}

TEST(HttpEndpoints, HistoryListsPublishedChangesAfterSince) {
    test_server server;
    client<tcp> c(tcp_endpoint(server.port()));
    const std::string run = server.api().get_db().run_id();
    EXPECT_EQ(c.get("/v1/history").body(),
              R"({"entries":[],"next":0,"lost":false,"run":")" + run + "\"}");

    server.tree().status->set_value(1);
    ASSERT_EQ(c.request(http::verb::put, "/v1/nodes/config/level", "7").result_int(), 200);
    server.tree().status->set_value(2);

    const auto all = parse_json(c.get("/v1/history").body());
    const auto& entries = all["entries"];
    ASSERT_EQ(entries.Size(), 3u);
    const char* paths[] = {"data/status", "config/level", "data/status"};
    for (unsigned int i = 0; i < 3; ++i) {
        EXPECT_STREQ(entries[i]["path"].GetString(), paths[i]);
        EXPECT_TRUE(entries[i].HasMember("time"));
        if (i > 0) {
            EXPECT_GT(entries[i]["seq"].GetUint64(), entries[i - 1]["seq"].GetUint64());
        }
    }
    EXPECT_EQ(entries[2]["value"].GetUint(), 2u);
    const auto last = entries[2]["seq"].GetUint64();
    EXPECT_EQ(all["next"].GetUint64(), last);

    const auto first = entries[0]["seq"].GetUint64();
    const auto since = parse_json(c.get("/v1/history?since=" + std::to_string(first)).body());
    EXPECT_EQ(since["entries"].Size(), 2u);
    const auto status = parse_json(c.get("/v1/history?prefix=data/status&since=0").body());
    EXPECT_EQ(status["entries"].Size(), 2u);
    EXPECT_EQ(c.get("/v1/history?since=" + std::to_string(last)).body(),
              R"({"entries":[],"next":)" + std::to_string(last) + R"(,"lost":false,"run":")" + run +
                  "\"}");
}

TEST(HttpLimits, OversizedHeaderIs431AndCloses) {
    test_server server;
    client<tcp> c(tcp_endpoint(server.port()));
    const std::string big(9000, 'x');
    ASSERT_TRUE(
        c.send_raw("GET /v1/health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + big + "\r\n\r\n"));
    const auto res = c.read_response();
    ASSERT_TRUE(res.has_value()) << c.error().message();
    EXPECT_EQ(res->result_int(), 431);
    EXPECT_EQ(res->body(), R"({"error":{"code":-7,"message":"Request header too large"}})");
    EXPECT_TRUE(c.wait_closed());
}

TEST(HttpLimits, OversizedBodyIsRefusedBeforeItIsSent) {
    test_server server;
    // Only the header goes out: the answer must not wait for the body.
    for (const char* framing : {"Content-Length: 65537\r\n", "Content-Length: 9999999999\r\n"}) {
        client<local> c(unix_endpoint(server.socket_path()));
        ASSERT_TRUE(
            c.send_raw(std::string("PUT /v1/nodes/config/level HTTP/1.1\r\nHost: localhost\r\n") +
                       framing + "\r\n"));
        const auto res = c.read_response();
        ASSERT_TRUE(res.has_value()) << framing << c.error().message();
        EXPECT_EQ(res->result_int(), 413);
        EXPECT_EQ(res->body(), R"({"error":{"code":-27,"message":"Request body too large"}})");
    }
    // A chunked body is stopped once it passes the limit.
    client<tcp> c(tcp_endpoint(server.port()));
    std::string chunked =
        "PUT /v1/nodes/config/level HTTP/1.1\r\nHost: localhost\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 5; ++i) chunked += "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
    ASSERT_TRUE(c.send_raw(chunked));
    const auto res = c.read_response();
    ASSERT_TRUE(res.has_value()) << c.error().message();
    EXPECT_EQ(res->result_int(), 413);
}

TEST(HttpLimits, BodyAtTheLimitIsAccepted) {
    test_server server;
    client<tcp> c(tcp_endpoint(server.port()));
    std::string body = "5";
    body.resize(std::size_t{64} * 1024, ' ');
    const auto res = c.request(http::verb::put, "/v1/nodes/config/level", body);
    EXPECT_EQ(res.result_int(), 200) << res.body();
}

TEST(HttpLimits, MalformedRequestsAreAnswered400AndClosed) {
    test_server server;
    for (const char* raw : {"GARBAGE\r\n\r\n", "GET /v1/health HTTP/9.9\r\n\r\n",
                            "GET /v1/health HTTP/1.1\r\nBad Header\r\n\r\n",
                            "PUT /v1/nodes/config/level HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
        client<tcp> c(tcp_endpoint(server.port()));
        ASSERT_TRUE(c.send_raw(raw));
        const auto res = c.read_response();
        ASSERT_TRUE(res.has_value()) << raw;
        EXPECT_EQ(res->result_int(), 400) << raw;
        const auto doc = parse_json(res->body());
        EXPECT_EQ(doc["error"]["code"].GetInt(), -22) << raw;
        EXPECT_TRUE(c.wait_closed()) << raw;
    }
    // The server still serves.
    client<tcp> c(tcp_endpoint(server.port()));
    EXPECT_EQ(c.get("/v1/health").result_int(), 200);
}

TEST(HttpLimits, ExpectContinueGetsTheGoAhead) {
    test_server server;
    client<tcp> c(tcp_endpoint(server.port()));
    ASSERT_TRUE(
        c.send_raw("PUT /v1/nodes/config/level HTTP/1.1\r\nHost: localhost\r\n"
                   "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    const auto go = c.read_until("\r\n\r\n");
    ASSERT_TRUE(go.has_value());
    EXPECT_EQ(*go, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send_raw("42"));
    const auto res = c.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 200);
}

TEST(HttpLimits, IdleConnectionIsClosed) {
    dh_api_limits limits;
    limits.idle_timeout = std::chrono::milliseconds(100);
    test_server server(limits);
    client<tcp> c(tcp_endpoint(server.port()));
    EXPECT_EQ(c.get("/v1/health").result_int(), 200);
    EXPECT_TRUE(c.wait_closed());
}

TEST(HttpLimits, ConnectionsBeyondTheCapAreRefusedAndLoggedOnce) {
    dh_api_limits limits;
    limits.max_connections = 4;
    limits.unix_reserved_connections = 0;
    test_server server(limits);
    msg_log::capture cap;

    std::vector<std::unique_ptr<client<tcp>>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<client<tcp>>(tcp_endpoint(server.port())));
        ASSERT_EQ(open.back()->get("/v1/health").result_int(), 200);
    }
    for (int i = 0; i < 3; ++i) {
        client<tcp> refused(tcp_endpoint(server.port()));
        EXPECT_TRUE(refused.wait_closed());
    }
    const auto records = cap.records("dh_api");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, msg_log::warning);
    EXPECT_EQ(records[0].message.substr(0, records[0].message.find(" [")),
              "Connection limit of 4 for TCP reached, refusing new connections");

    // A closed connection frees its place.
    open.pop_back();
    EXPECT_TRUE(eventually([&] {
        client<tcp> again(tcp_endpoint(server.port()));
        return again.get("/v1/health").result_int() == 200;
    }));
}

TEST(HttpWorkers, BlockedOwnerDoesNotDelayAConstant) {
    test_server server;
    // At least as many blocked requests as there are network threads: run
    // inline, they would leave none to answer. (Commands: reads of one node
    // would share one call.)
    const unsigned int blocked = std::max(2u, dh_api_limits{}.io_threads);
    std::vector<std::future<response>> slow;
    for (unsigned int i = 0; i < blocked; ++i)
        slow.push_back(std::async(std::launch::async, [&] {
            client<tcp> c(tcp_endpoint(server.port()));
            return c.request(http::verb::post, "/v1/nodes/slow/command", "true");
        }));
    // The owner's lane runs one at a time: one blocks, the others wait.
    ASSERT_TRUE(server.tree().owner->wait_blocked(1));

    client<tcp> fast(tcp_endpoint(server.port()));
    EXPECT_EQ(fast.get("/v1/nodes/data/version").body(), R"({"data/version":"1.2.3"})");
    client<local> fast_unix(unix_endpoint(server.socket_path()));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(fast_unix.get("/v1/nodes/data/status").body(), R"({"data/status":0})");
    for (auto& s : slow)
        EXPECT_EQ(s.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    server.tree().owner->release();
    for (auto& s : slow) EXPECT_EQ(s.get().body(), R"({"slow/command":true})");
}

// Random and mutated requests, each on a connection of its own: every one
// is answered or closed, and the server keeps serving.
TEST(HttpRobustness, GarbageNeverStopsTheServer) {
    test_server server;
    const std::vector<std::string> seeds = {
        "GET /v1/nodes/data/version HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "PUT /v1/nodes/config/level HTTP/1.1\r\nContent-Length: 3\r\n\r\n1.5",
        "POST /v1/nodes/command/reboot HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\ntrue\r\n0\r\n\r\n",
        "GET /v1/ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
        "\x81\x05hello\x88\x80",
    };
    // A fixed seed, so that a failing input comes back on every run.
    std::mt19937 random(4242);  // NOLINT(cert-msc51-cpp)
    for (int round = 0; round < 200; ++round) {
        std::string input = seeds[static_cast<std::size_t>(round) % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits && !input.empty(); ++e) {
            const std::size_t pos = random() % input.size();
            switch (random() % 3) {
                case 0:
                    input[pos] = static_cast<char>(random() % 256);
                    break;
                case 1:
                    input.erase(pos, 1 + random() % 4);
                    break;
                default:
                    input.insert(pos, std::string(1 + random() % 16, static_cast<char>(random())));
            }
        }
        client<tcp> c(tcp_endpoint(server.port()));
        ASSERT_TRUE(c.send_raw(input));
        c.stream().socket().shutdown(net::socket_base::shutdown_send);
        ASSERT_TRUE(c.wait_closed()) << "round " << round;
    }
    client<local> c(unix_endpoint(server.socket_path()));
    EXPECT_EQ(c.get("/v1/health").result_int(), 200);
}

}  // namespace
