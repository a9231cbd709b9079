// The front door and the event path under abuse: browsers' requests, the
// socket folder's owner and mode, the Unix socket's reserve of connections,
// resuming across runs, answers that must stay valid JSON, and the smaller
// points of the contract (HEAD, prefixes, WebSocket handshake errors).
#include "tests/dh_api_server/support/test_server.hh"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace dh_test;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;

// One raw request on a connection of its own; the answer read whole.
template <typename Protocol>
response raw_request(const typename Protocol::endpoint& endpoint, const std::string& request) {
    client<Protocol> c(endpoint);
    if (!c.send_raw(request)) return {};
    return c.read_response().value_or(response{});
}

void expect_json_error(const response& res, unsigned int status, int code) {
    EXPECT_EQ(res.result_int(), status) << res.body();
    EXPECT_EQ(res[http::field::content_type], "application/json");
    const auto doc = parse_json(res.body());
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("error")) << res.body();
    EXPECT_EQ(doc["error"]["code"].GetInt(), code);
}

const std::string reset_by_page =
    "POST /v1/nodes/command/reboot HTTP/1.1\r\nContent-Type: text/plain\r\n"
    "Content-Length: 4\r\n";

TEST(BrowserSafety, OriginAndHostRulesOverTcp) {
    test_server server;
    const std::string port = std::to_string(server.port());
    struct origin_case {
        std::string headers;
        unsigned int status;
    };
    const std::vector<origin_case> cases = {
        // A page elsewhere posts a "simple" request: refused, not run.
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n", 403},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", 403},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: https://127.0.0.1:" + port + "\r\n", 403},
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:1\r\n", 403},
        {"Host: localhost:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n", 403},
        // DNS rebinding: the page's own name reaches the loopback address.
        {"Host: evil.example:" + port + "\r\n", 421},
        {"Host: evil.example:" + port + "\r\nOrigin: http://evil.example:" + port + "\r\n", 421},
        {"Host: 127.0.0.1.evil.example\r\n", 421},
        {"Host: localhost:80x\r\n", 421},
        // Same origin, tunnels to another local port, and clients without
        // Origin are served.
        {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n", 200},
        {"Host: LOCALHOST:9999\r\nOrigin: http://localhost:9999\r\n", 200},
        {"Host: [::1]:8080\r\n", 200},
        {"Host: localhost\r\n", 200},
        // Headers that different readers would read differently.
        {"", 400},
        {"Host: localhost\r\nHost: evil.example\r\n", 400},
        {"Host: localhost\r\nOrigin: http://localhost\r\nOrigin: http://evil.example\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const auto res =
            raw_request<tcp>(tcp_endpoint(server.port()), reset_by_page + c.headers + "\r\ntrue");
        if (c.status == 200) {
            EXPECT_EQ(res.result_int(), 200u);
            EXPECT_EQ(res.body(), R"({"command/reboot":true})");
        } else {
            expect_json_error(res, c.status, c.status == 400 ? -22 : -13);
        }
    }
}

// A page elsewhere can send GETs without an Origin (no-cors fetches,
// images, frames): the browser's Sec-Fetch-Site gives them away, and none of
// them reaches the node's owner. The user's own navigation is served.
TEST(BrowserSafety, CrossSiteRequestsWithoutOriginAreRefused) {
    test_server server;
    struct fetch_case {
        const char* site;
        const char* mode;
        const char* dest;
        const char* method;
        unsigned int status;
    };
    const std::vector<fetch_case> cases = {
        {"cross-site", "no-cors", "empty", "GET", 403},
        {"same-site", "no-cors", "image", "GET", 403},
        {"cross-site", "navigate", "iframe", "GET", 403},
        {"cross-site", "navigate", "document", "POST", 403},
        {"", "no-cors", "empty", "GET", 403},
        {"cross-site", "navigate", "document", "GET", 200},
        {"same-origin", "cors", "empty", "GET", 200},
        {"none", "navigate", "document", "GET", 200},
    };
    for (const auto& c : cases) {
        const std::string request = std::string(c.method) + " /v1/nodes/data/slow HTTP/1.1\r\n" +
                                    "Host: 127.0.0.1\r\nSec-Fetch-Site: " + c.site +
                                    "\r\nSec-Fetch-Mode: " + c.mode +
                                    "\r\nSec-Fetch-Dest: " + c.dest + "\r\n\r\n";
        SCOPED_TRACE(request);
        if (c.status == 200) server.tree().owner->release();
        const auto res = raw_request<tcp>(tcp_endpoint(server.port()), request);
        if (c.status == 200)
            EXPECT_EQ(res.result_int(), 200u) << res.body();
        else
            expect_json_error(res, 403, -13);
    }
    // The refused ones never reached the owner.
    EXPECT_EQ(server.tree().owner->slow_reads(), 3u);
}

// A tunnel may end on the Unix socket: a rebinding page's Host is refused
// there as over TCP, while clients that name no host are served.
TEST(BrowserSafety, UnixSocketChecksHostAndOrigin) {
    test_server server;
    const auto endpoint = unix_endpoint(server.socket_path());
    expect_json_error(
        raw_request<local>(endpoint, reset_by_page + "Host: evil.example:9501\r\n\r\ntrue"), 421,
        -13);
    expect_json_error(raw_request<local>(endpoint,
                                         "GET /v1/health HTTP/1.1\r\nHost: localhost\r\n"
                                         "Origin: http://evil.example\r\n\r\n"),
                      403, -13);
    EXPECT_EQ(raw_request<local>(endpoint, "GET /v1/health HTTP/1.1\r\n\r\n").result_int(), 200u);
}

TEST(BrowserSafety, WebSocketFromAnotherOriginIsRefused) {
    test_server server;
    const std::string handshake =
        "GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    expect_json_error(raw_request<tcp>(tcp_endpoint(server.port()),
                                       handshake + "Origin: http://evil.example\r\n\r\n"),
                      403, -13);
    // The same handshake from the API's own origin is accepted.
    const auto same = raw_request<tcp>(
        tcp_endpoint(server.port()),
        handshake + "Origin: http://127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n");
    EXPECT_EQ(same.result_int(), 101u);
}

TEST(WebSocketHandshake, ErrorsHaveTheJsonBody) {
    test_server server;
    const std::string base = "GET /v1/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct handshake_case {
        std::string request;
        unsigned int status;
    };
    const std::vector<handshake_case> cases = {
        {base + key + "Sec-WebSocket-Version: 13\r\n\r\n", 400},  // no Host
        {base + "Host: localhost\r\n" + key + "Sec-WebSocket-Version: 8\r\n\r\n", 426},
        {base + "Host: localhost\r\n" + key + "\r\n", 426},
        {base + "Host: localhost\r\nSec-WebSocket-Version: 13\r\n\r\n", 400},
        {"POST /v1/ws HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto res = raw_request<local>(unix_endpoint(server.socket_path()), c.request);
        expect_json_error(res, c.status, c.status == 405 ? -95 : -22);
        if (c.status == 426) {
            EXPECT_EQ(res[http::field::sec_websocket_version], "13");
        }
    }
}

TEST(HttpContract, HeadHasNoBodyAndPrefixListsOnlyWhatIsUnder) {
    test_server server;
    client<tcp> c(tcp_endpoint(server.port()));
    // The answer to HEAD is the header of the GET's; the next answer on the
    // same connection is read as itself.
    ASSERT_TRUE(
        c.send_raw("HEAD /v1/nodes/data/version HTTP/1.1\r\nHost: localhost\r\n\r\n"
                   "GET /v1/nodes/data/version HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const auto head = c.read_until("\r\n\r\n");
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->substr(0, head->find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(head->find("Content-Length: 24\r\n"), std::string::npos) << *head;
    const auto next = c.read_response();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body(), R"({"data/version":"1.2.3"})");

    // data/status is a node; as a prefix it has nothing under it.
    EXPECT_EQ(c.get("/v1/nodes/data/status/").body(), R"({"values":{},"errors":{}})");
    EXPECT_EQ(c.get("/v1/info/data/status/").body(), "{}");
}

TEST(WebSocketContract, PrefixWritesAnswerAsHttpAndTheCapCountsOnlyWorkerRequests) {
    dh_api_limits limits;
    limits.max_ws_requests_in_flight = 1;
    test_server server(limits);
    ws_client<local> ws(unix_endpoint(server.socket_path()));
    ASSERT_TRUE(ws.connected());
    for (const char* op : {"write", "reset"}) {
        const auto answer =
            ws.call(std::string(R"({"id":1,"op":")") + op + R"(","path":"config/","value":1})");
        EXPECT_EQ(dh_json_to_string(answer),
                  R"({"id":1,"error":{"code":-95,"message":"Method not allowed"}})");
    }
    // One slow request fills the cap; requests that need no worker pass.
    ASSERT_TRUE(ws.send(R"({"id":"slow","op":"get","path":"data/slow"})"));
    ASSERT_TRUE(server.tree().owner->wait_blocked(1));
    EXPECT_EQ(dh_json_to_string(ws.call(R"({"id":2,"op":"get","path":"data/status"})")),
              R"({"id":2,"result":{"data/status":0}})");
    EXPECT_EQ(ws.call(R"({"id":3,"op":"get","path":"data/other"})")["error"]["code"].GetInt(), -16);
    server.tree().owner->release();
    EXPECT_EQ(ws.read().value_or(""), R"({"id":"slow","result":{"data/slow":42.5}})");
}

// NaN and infinity are written as null wherever a value is written.
TEST(ValidJson, NonFiniteValuesAreNullEverywhere) {
    test_server server;
    server.tree().owner->release();  // the whole-tree read reads data/slow
    client<local> c(unix_endpoint(server.socket_path()));
    EXPECT_EQ(c.get("/v1/nodes/data/nan").body(), R"({"data/nan":null})");
    EXPECT_EQ(c.get("/v1/nodes/data/inf").body(), R"({"data/inf":null})");
    const auto all = parse_json(c.get("/v1/nodes/").body());
    ASSERT_FALSE(all.HasParseError());
    EXPECT_TRUE(all["values"]["data/nan"].IsNull());
    EXPECT_TRUE(all["values"]["data/inf"].IsNull());

    ws_client<local> ws(unix_endpoint(server.socket_path()));
    std::vector<std::string> events;
    const auto answer = ws.call(R"({"id":1,"op":"subscribe","path":"data/nan"})", &events);
    EXPECT_EQ(dh_json_to_string(answer), R"({"id":1,"result":{"data/nan":null}})");
    const auto snapshot = events.empty() ? ws.read().value_or("") : events.front();
    const auto event = parse_json(snapshot);
    ASSERT_FALSE(event.HasParseError()) << snapshot;
    EXPECT_TRUE(event["value"].IsNull());

    // A published NaN: event and history entry.
    auto node = std::dynamic_pointer_cast<dh::api::status_value<double>>(
        server.api().get_db().find_node("data/nan"));
    ASSERT_TRUE(node);
    node->set_value(1.0);
    node->set_value(std::numeric_limits<double>::infinity());
    ws.read();
    const auto published = ws.read().value_or("");
    const auto changed = parse_json(published);
    ASSERT_FALSE(changed.HasParseError()) << published;
    EXPECT_TRUE(changed["value"].IsNull());
    const auto history = parse_json(c.get("/v1/history?prefix=data/nan").body());
    ASSERT_FALSE(history.HasParseError());
    ASSERT_EQ(history["entries"].Size(), 2u);
    EXPECT_TRUE(history["entries"][1]["value"].IsNull());
}

TEST(Runs, HealthHistoryAndEventIdsNameTheRun) {
    test_server server;
    client<tcp> c(tcp_endpoint(server.port()));
    const std::string run = server.api().get_db().run_id();
    EXPECT_EQ(c.get("/v1/health").body(),
              R"({"status":"up","handler":"testd","version":"","run":")" + run + "\"}");
    EXPECT_EQ(parse_json(c.get("/v1/history").body())["run"].GetString(), run);
}

// Ids that name no point of this run start a new subscription: the
// snapshot first. A resume's backlog beyond the queue's limit disconnects.
TEST(Runs, ForeignOrFutureEventIdsGiveANewSubscription) {
    dh_api_limits limits;
    limits.max_queued_messages = 8;
    test_server server(limits);
    auto& status = *server.tree().status;
    for (unsigned int v = 1; v <= 3; ++v) status.set_value(v);
    const std::string run = server.api().get_db().run_id();
    const auto newest = server.api().get_db().last_sequence();

    for (const std::string& id :
         {std::string("0000000000000000-1"), run + "-" + std::to_string(newest + 5),
          std::string("2"), run + "-x"}) {
        SCOPED_TRACE(id);
        client<tcp> sse(tcp_endpoint(server.port()));
        ASSERT_TRUE(
            sse.send_raw("GET /v1/events?path=data/status HTTP/1.1\r\nHost: localhost\r\n"
                         "Last-Event-ID: " +
                         id + "\r\n\r\n"));
        ASSERT_TRUE(sse.read_until("\r\n\r\n").has_value());
        const auto block = sse.read_until("\n\n").value_or("");
        EXPECT_EQ(block.substr(0, 26), "event: valueChanged\ndata: ") << "a snapshot, no id";
    }

    for (unsigned int v = 4; v <= 20; ++v) status.set_value(v);
    client<tcp> sse(tcp_endpoint(server.port()));
    ASSERT_TRUE(
        sse.send_raw("GET /v1/events?path=data/status HTTP/1.1\r\nHost: localhost\r\n"
                     "Last-Event-ID: " +
                     run + "-1\r\n\r\n"));
    EXPECT_TRUE(sse.wait_closed());
}

// A client that comes back after the history has dropped what followed its
// last id gets the values anew (snapshots) rather than a silent gap, and a
// history reader is told that entries were lost.
TEST(Runs, ResumeFromAnEvictedNumberStartsAfresh) {
    test_server server;
    auto& status = *server.tree().status;
    auto& db = server.api().get_db();
    status.set_value(1);
    const auto remembered = db.last_sequence();
    for (unsigned int v = 2; v <= db.history_capacity() + 100; ++v) status.set_value(v);
    ASSERT_GT(db.evicted_through(), remembered);

    client<tcp> sse(tcp_endpoint(server.port()));
    ASSERT_TRUE(
        sse.send_raw("GET /v1/events?path=data/status HTTP/1.1\r\nHost: localhost\r\n"
                     "Last-Event-ID: " +
                     db.run_id() + "-" + std::to_string(remembered) + "\r\n\r\n"));
    ASSERT_TRUE(sse.read_until("\r\n\r\n").has_value());
    const auto block = sse.read_until("\n\n").value_or("");
    EXPECT_EQ(block.substr(0, 26), "event: valueChanged\ndata: ") << "a snapshot, no id";
    EXPECT_NE(block.find(std::to_string(db.history_capacity() + 100)), std::string::npos) << block;

    client<tcp> c(tcp_endpoint(server.port()));
    const auto gap = parse_json(c.get("/v1/history?since=" + std::to_string(remembered)).body());
    EXPECT_TRUE(gap["lost"].GetBool());
    EXPECT_EQ(gap["entries"].Size(), db.history_capacity());
    const auto kept =
        parse_json(c.get("/v1/history?since=" + std::to_string(db.evicted_through())).body());
    EXPECT_FALSE(kept["lost"].GetBool());
}

TEST(UnixSocketFolder, ForeignOrOpenFoldersAreRefused) {
    temp_folder tmp;
    struct folder_case {
        std::string name;
        mode_t mode;
        std::string error;
    };
    const std::vector<folder_case> cases = {
        {"group", 0775, " is writable by group or others (mode 0775)"},
        {"others", 0757, " is writable by group or others (mode 0757)"},
        {"sticky", 01777, " is writable by group or others (mode 1777)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = tmp.path() + "/" + c.name;
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        set_handlers_dir(dir);
        device_handler_api api("/tmp/device_handlers/testd", 0, false);
        try {
            api.start();
            ADD_FAILURE() << "started";
        } catch (const dh::api::dh_error& e) {
            EXPECT_EQ(e.message, "Socket folder " + dir + c.error);
        }
        EXPECT_FALSE(std::filesystem::exists(dir + "/testd"));
    }

    // A link to a good folder, named with a trailing slash, is still a link.
    const std::string real = tmp.path() + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    const std::string link = tmp.path() + "/link";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    set_handlers_dir(link + "/");
    device_handler_api api("/tmp/device_handlers/testd", 0, false);
    try {
        api.start();
        ADD_FAILURE() << "started";
    } catch (const dh::api::dh_error& e) {
        EXPECT_EQ(e.message, "Socket folder " + link + " is a symbolic link; refusing to use it");
    }

    // A parent that others can write lets them move the folder aside (every
    // other test's folder lies in /tmp, a sticky folder of root's, which is
    // fine).
    const std::string open_parent = tmp.path() + "/open";
    ASSERT_EQ(::mkdir(open_parent.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open_parent.c_str(), 0777), 0);
    set_handlers_dir(open_parent + "/sockets");
    {
        device_handler_api api_below("/tmp/device_handlers/testd", 0, false);
        try {
            api_below.start();
            ADD_FAILURE() << "started";
        } catch (const dh::api::dh_error& e) {
            EXPECT_EQ(e.message, "Folder " + open_parent +
                                     " above the socket folder is writable by group or others "
                                     "(mode 0777); refusing to use " +
                                     open_parent + "/sockets");
        }
    }

    // A folder of another user is refused by its owner (only root can make
    // one here).
    if (::geteuid() == 0) {
        const std::string foreign = tmp.path() + "/foreign";
        ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        set_handlers_dir(foreign);
        device_handler_api other("/tmp/device_handlers/testd", 0, false);
        try {
            other.start();
            ADD_FAILURE() << "started";
        } catch (const dh::api::dh_error& e) {
            EXPECT_EQ(e.message, "Socket folder " + foreign +
                                     " is owned by user 65534, not by this daemon's user 0");
        }
    }
}

TEST(UnixSocketReserve, TcpClientsCannotTakeTheUnixSocketsConnections) {
    dh_api_limits limits;
    limits.max_connections = 6;
    limits.unix_reserved_connections = 2;
    test_server server(limits);
    std::vector<std::unique_ptr<client<tcp>>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<client<tcp>>(tcp_endpoint(server.port())));
        ASSERT_EQ(held.back()->get("/v1/health").result_int(), 200);
    }
    client<tcp> refused(tcp_endpoint(server.port()));
    EXPECT_TRUE(refused.wait_closed());
    client<local> a(unix_endpoint(server.socket_path()));
    client<local> b(unix_endpoint(server.socket_path()));
    EXPECT_EQ(a.get("/v1/health").result_int(), 200);
    EXPECT_EQ(b.get("/v1/health").result_int(), 200);
}

}  // namespace
