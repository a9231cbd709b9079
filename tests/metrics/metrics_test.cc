// GET /metrics: what it shows, that a scrape never calls a node's owner, that
// the metrics listener serves it alone to any Host, and that promtool accepts
// the page of a running daemon.
#include "tests/dh_api_server/support/test_server.hh"
#include "tests/support/child_process.hh"

#include "dh_version.hh"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dh_test;
using namespace std::chrono_literals;

// The sample `name` (with its labels, as printed) of a page; nothing when
// absent.
std::optional<std::string> sample(const std::string& page, const std::string& name) {
    const std::string start = name + " ";
    for (std::size_t pos = 0; pos < page.size();) {
        const auto end = page.find('\n', pos);
        const std::string line = page.substr(pos, end - pos);
        if (line.rfind(start, 0) == 0) return line.substr(start.size());
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return std::nullopt;
}

bool promtool_available() {
    return ::access("/usr/bin/promtool", X_OK) == 0;
}

// promtool's verdict on a page: its exit status and what it printed.
std::pair<int, std::string> promtool_check(const std::string& page) {
    temp_folder tmp;
    const std::string file = tmp.path() + "/page.txt";
    std::ofstream(file) << page;
    const auto done = test_support::run_program(
        {"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + file}, {}, 60s);
    return {done.status.value_or(-1), done.out + done.err};
}

class Metrics : public ::testing::Test {
  protected:
    response scrape() {
        client<net::ip::tcp> c(tcp_endpoint(server.port()));
        return c.get("/metrics");
    }
    std::string page() { return scrape().body(); }

    static dh_api_limits with_version() {
        dh_api_limits limits;
        limits.version = "1.1.0-4-g0a1b2c3";
        return limits;
    }
    test_server server{with_version()};
};

TEST_F(Metrics, NodeGaugesFollowPublishedAndReadValuesWithoutCallingOwners) {
    // The owner is not released: a read of data/slow would block. Scrapes
    // answer all the same.
    server.tree().status->set_value(5);
    const auto first = scrape();
    ASSERT_EQ(first.result_int(), 200);
    EXPECT_EQ(std::string(first[http::field::content_type]).rfind("text/plain; version=0.0.4", 0),
              0u);
    EXPECT_EQ(sample(first.body(), R"(dh_node_value{path="data/status"})"), "5");
    // Strings, configuration and unread read-through nodes have no gauge.
    for (const char* absent :
         {R"(dh_node_value{path="data/version"})", R"(dh_node_value{path="config/level"})",
          R"(dh_node_value{path="data/slow"})"})
        EXPECT_FALSE(sample(first.body(), absent)) << absent;

    server.tree().status->set_value(7);
    EXPECT_EQ(sample(page(), R"(dh_node_value{path="data/status"})"), "7");

    // A read-through node shows what a client read last; its failures count.
    server.tree().owner->release();
    client<net::ip::tcp> c(tcp_endpoint(server.port()));
    ASSERT_EQ(c.get("/v1/nodes/data/slow").result_int(), 200);
    ASSERT_EQ(c.get("/v1/nodes/data/fail/io").result_int(), 503);
    ASSERT_EQ(c.get("/v1/nodes/data/fail/").result_int(), 200);  // five more failures
    const std::string after = page();
    EXPECT_TRUE(sample(after, R"(dh_node_value{path="data/slow"})")) << after;
    EXPECT_EQ(sample(after, R"(dh_node_read_errors_total{path="data/fail/io"})"), "2");
    EXPECT_EQ(sample(after, R"(dh_node_read_errors_total{path="data/fail/arg"})"), "1");
    EXPECT_EQ(sample(after, R"(dh_node_read_errors_total{path="data/status"})"), "0");
}

// A failed read counts once for each client it answers, whichever way the
// answer came: from the read that ran (shared by the reads joined to it),
// refused at once (a full lane, a line known not to answer), or failed with
// the queue after a give-up; over HTTP and WebSocket alike.
TEST(MetricsReadErrors, EachFailedReadAnswerCountsOnce) {
    dh_api_limits limits;
    limits.max_lane_queue = 4;  // 3 places for TCP clients
    test_server server(limits);
    auto& db = server.api().get_db();
    auto& owner = *server.tree().owner;
    // A device of its own whose line gives up.
    const auto silent = std::make_shared<test_owner>();
    dh::api::command<&test_owner::slow_command>::create(db, "down/slow", silent);
    dh::api::volatile_value<&test_owner::failing_read>::create(db, "data/down/queued", silent, 0u);
    dh::api::volatile_value<&test_owner::failing_read>::create(db, "data/down/refused", silent, 0u);
    const auto errors = [&](const std::string& path) {
        return metric(server, R"(dh_node_read_errors_total{path=")" + path + R"("})");
    };
    const auto raw_get = [](const std::string& path) {
        return "GET /v1/nodes/" + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    };
    const auto ws_op = [](const std::string& id, const std::string& op, const std::string& path) {
        return R"({"id":")" + id + R"(","op":")" + op + R"(","path":")" + path +
               (op == "write" ? R"(","value":true})" : R"("})");
    };
    ws_client<net::local::stream_protocol> ws(unix_endpoint(server.socket_path()));
    ASSERT_TRUE(ws.connected());
    const auto read_answers = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(ws.read().has_value());
    };

    // The owner's lane is held by a command. A read over HTTP queues, two
    // over WebSocket join it; writes fill the queue, so that the next reads
    // are refused.
    ASSERT_TRUE(ws.send(ws_op("c0", "write", "slow/command")));
    ASSERT_TRUE(owner.wait_blocked(1));
    client<net::ip::tcp> queued(tcp_endpoint(server.port()));
    ASSERT_TRUE(queued.send_raw(raw_get("data/fail/io")));
    ASSERT_TRUE(eventually([&] { return metric(server, "dh_lane_operations_waiting") == "1"; }));
    for (const char* id : {"j1", "j2"}) ASSERT_TRUE(ws.send(ws_op(id, "get", "data/fail/io")));
    for (const char* id : {"c1", "c2", "c3"})
        ASSERT_TRUE(ws.send(ws_op(id, "write", "slow/command")));
    EXPECT_TRUE(ws.call(ws_op("f", "get", "data/fail/arg")).HasMember("error"));
    client<net::ip::tcp> c(tcp_endpoint(server.port()));
    EXPECT_EQ(c.get("/v1/nodes/data/fail/arg").result_int(), 503);
    EXPECT_EQ(errors("data/fail/arg"), "2");
    EXPECT_EQ(errors("data/fail/io"), "0");
    owner.release();
    const auto joined = queued.read_response();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->result_int(), 503);
    read_answers(6);  // four commands, two joined reads
    EXPECT_EQ(errors("data/fail/io"), "3");

    // The silent device's lane: a read queues behind a command (HTTP) and
    // one joins it (WebSocket); then the line gives up. Reads that arrive
    // now are refused at once, a joining one too; the queued ones fail when
    // the command ends.
    ASSERT_TRUE(ws.send(ws_op("d0", "write", "down/slow")));
    ASSERT_TRUE(silent->wait_blocked(1));
    ASSERT_TRUE(queued.send_raw(raw_get("data/down/queued")));
    ASSERT_TRUE(eventually([&] { return metric(server, "dh_lane_operations_waiting") == "1"; }));
    ASSERT_TRUE(ws.send(ws_op("q1", "get", "data/down/queued")));
    // Answered at once, after the session has handed the read over.
    EXPECT_FALSE(ws.call(ws_op("v", "get", "data/version")).HasMember("error"));
    server.api().serial_line("/dev/ttyReadErrors", silent)->gave_up();
    EXPECT_TRUE(ws.call(ws_op("r1", "get", "data/down/refused")).HasMember("error"));
    EXPECT_TRUE(ws.call(ws_op("q2", "get", "data/down/queued")).HasMember("error"));
    EXPECT_EQ(c.get("/v1/nodes/data/down/refused").result_int(), 503);
    EXPECT_EQ(errors("data/down/refused"), "2");
    EXPECT_EQ(errors("data/down/queued"), "1");
    silent->release();
    const auto failed = queued.read_response();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->result_int(), 503);
    read_answers(2);  // the command, the joined read
    EXPECT_EQ(errors("data/down/queued"), "3");
}

TEST_F(Metrics, ServerSerialAndProcessFigures) {
    client<net::ip::tcp> c(tcp_endpoint(server.port()));
    ASSERT_EQ(c.get("/nope").result_int(), 404);
    ASSERT_EQ(c.request(http::verb::put, "/metrics", "1").result_int(), 405);
    server.tree().status->set_value(3);

    const auto line = server.api().serial_line("/dev/ttyMetricsTest", {});
    line->exchange_done(30ms, true);
    line->timed_out();
    line->gave_up();
    line->exchange_done(2s, false);
    EXPECT_FALSE(line->answering());
    line->error_answer();
    line->bad_answer();
    line->bad_answer();
    EXPECT_FALSE(line->answering());  // neither is an answered exchange
    server.api().serial_line("/dev/ttyGiveUpTest", {})->exchange_done(31s, false);
    const auto gpio = server.api().device("/dev/gpioMetricsTest");
    EXPECT_EQ(server.api().device("/dev/gpioMetricsTest"), gpio);  // one per path
    gpio->failed();
    static_cast<void>(server.api().device("/dev/quietMetricsTest"));

    const std::string p = page();
    EXPECT_EQ(sample(p, R"(dh_http_requests_total{status="404"})"), "1");
    EXPECT_EQ(sample(p, R"(dh_http_requests_total{status="405"})"), "1");
    EXPECT_EQ(sample(p, "dh_connections_open"), "2");  // c and the scrape
    EXPECT_EQ(sample(p, "dh_connections_refused_total"), "0");
    EXPECT_EQ(sample(p, "dh_events_published_total"),
              std::to_string(server.api().get_db().last_sequence()));
    EXPECT_EQ(sample(p, "dh_subscribers_dropped_total"), "0");

    const std::string l = R"(line="/dev/ttyMetricsTest")";
    EXPECT_EQ(sample(p, "dh_serial_exchanges_total{" + l + "}"), "2");
    EXPECT_EQ(sample(p, "dh_serial_timeouts_total{" + l + "}"), "1");
    EXPECT_EQ(sample(p, "dh_serial_give_ups_total{" + l + "}"), "1");
    EXPECT_EQ(sample(p, "dh_serial_exchange_seconds_bucket{" + l + R"(,le="0.025"})"), "0");
    EXPECT_EQ(sample(p, "dh_serial_exchange_seconds_bucket{" + l + R"(,le="0.05"})"), "1");
    EXPECT_EQ(sample(p, "dh_serial_exchange_seconds_bucket{" + l + R"(,le="2.5"})"), "2");
    EXPECT_EQ(sample(p, "dh_serial_exchange_seconds_bucket{" + l + R"(,le="+Inf"})"), "2");
    EXPECT_EQ(sample(p, "dh_serial_exchange_seconds_count{" + l + "}"), "2");
    EXPECT_EQ(sample(p, "dh_serial_exchange_seconds_sum{" + l + "}"), "2.03");
    // A give-up takes a little over 30 s: a finite bucket holds it.
    const std::string g = R"(line="/dev/ttyGiveUpTest")";
    EXPECT_EQ(sample(p, "dh_serial_exchange_seconds_bucket{" + g + R"(,le="30"})"), "0");
    EXPECT_EQ(sample(p, "dh_serial_exchange_seconds_bucket{" + g + R"(,le="45"})"), "1");
    EXPECT_EQ(sample(p, "dh_serial_exchange_seconds_bucket{" + g + R"(,le="60"})"), "1");
    EXPECT_EQ(sample(p, "dh_serial_error_answers_total{" + l + "}"), "1");
    EXPECT_EQ(sample(p, "dh_serial_bad_answers_total{" + l + "}"), "2");
    EXPECT_EQ(sample(p, R"(dh_device_errors_total{device="/dev/gpioMetricsTest"})"), "1");
    EXPECT_EQ(sample(p, R"(dh_device_errors_total{device="/dev/quietMetricsTest"})"), "0");

    EXPECT_EQ(sample(p, R"(dh_build_info{version="1.1.0-4-g0a1b2c3",handler="testd"})"), "1");
    for (const char* name : {"process_resident_memory_bytes", "process_open_fds", "process_threads",
                             "process_cpu_seconds_total", "process_start_time_seconds"}) {
        const auto v = sample(p, name);
        ASSERT_TRUE(v) << name;
        EXPECT_GT(std::stod(*v), 0) << name;
    }
    // The start time is this process's, in seconds since the epoch: shortly
    // before the test program's tests began (the boot time it adds up from
    // is in whole seconds), and the same on every scrape. CPU time only
    // grows.
    const double tests_began =
        static_cast<double>(::testing::UnitTest::GetInstance()->start_timestamp()) / 1000;
    const double started = std::stod(*sample(p, "process_start_time_seconds"));
    EXPECT_LE(started, tests_began + 2);
    EXPECT_GT(started, tests_began - 60);
    const std::string again = page();
    EXPECT_EQ(sample(again, "process_start_time_seconds"), sample(p, "process_start_time_seconds"));
    EXPECT_GE(std::stod(*sample(again, "process_cpu_seconds_total")),
              std::stod(*sample(p, "process_cpu_seconds_total")));
    // Present and whole numbers; a sanitizer's allocator leaves the C heap's
    // figures near zero.
    for (const char* name : {"dh_heap_in_use_bytes", "dh_heap_free_bytes"}) {
        const auto v = sample(p, name);
        ASSERT_TRUE(v) << name;
        EXPECT_EQ(v->find_first_not_of("0123456789"), std::string::npos) << name << " " << *v;
    }
    if (promtool_available()) {
        const auto [status, said] = promtool_check(p);
        EXPECT_EQ(status, 0) << said << p;
    }
}

// The listener for a scraper elsewhere answers /metrics whatever the Host
// names, and nothing else; the API's listeners keep their Host check.
TEST(MetricsListener, ServesTheMetricsPageAloneToAnyHost) {
    dh_api_limits limits;
    limits.metrics_address = "127.0.0.1";
    limits.metrics_port = 0;
    test_server server(limits);
    ASSERT_NE(server.api().metrics_port(), 0u);
    ASSERT_NE(server.api().metrics_port(), server.port());
    const auto ask = [](unsigned int port, const std::string& request) {
        client<net::ip::tcp> c(tcp_endpoint(port));
        EXPECT_TRUE(c.send_raw(request + "Host: board7.example:9464\r\nConnection: close\r\n\r\n"));
        return c.read_response();
    };
    struct row {
        std::string request;
        unsigned int status;
        bool metrics_body;
    };
    for (const row& r : std::vector<row>{
             {"GET /metrics HTTP/1.1\r\n", 200, true},
             {"GET /metrics?x=1 HTTP/1.1\r\n", 200, true},
             {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n", 405, false},
             {"GET /v1/health HTTP/1.1\r\n", 404, false},
             {"GET /v1/nodes/config/level HTTP/1.1\r\n", 404, false},
             {"PUT /v1/nodes/config/level HTTP/1.1\r\nContent-Length: 1\r\n\r\n2", 404, false},
             {"GET /v1/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
              404, false},
             {"GET /v1/events?path=data/status HTTP/1.1\r\n", 404, false},
         }) {
        const auto answer = ask(server.api().metrics_port(), r.request);
        ASSERT_TRUE(answer.has_value()) << r.request;
        EXPECT_EQ(answer->result_int(), r.status) << r.request << answer->body();
        EXPECT_EQ(answer->body().find("# TYPE dh_build_info gauge") != std::string::npos,
                  r.metrics_body)
            << r.request;
        if (r.status == 200) {
            EXPECT_EQ(answer->at(http::field::content_type).substr(0, 10), "text/plain");
        }
    }
    // HEAD: the header alone.
    const std::string head = test_support::curl(
        {"-sI", "-H", "Host: board7.example",
         "http://127.0.0.1:" + std::to_string(server.api().metrics_port()) + "/metrics"});
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    // The API's own port still refuses a foreign Host.
    const auto api = ask(server.port(), "GET /metrics HTTP/1.1\r\n");
    ASSERT_TRUE(api.has_value());
    EXPECT_EQ(api->result_int(), 421u);

    // An address that cannot be bound fails the start, naming it.
    temp_folder folder;
    set_handlers_dir(folder.path());
    dh_api_limits taken;
    taken.metrics_address = "127.0.0.1";
    taken.metrics_port = server.api().metrics_port();
    device_handler_api second("/tmp/device_handlers/second", 0, false, taken);
    std::string error;
    std::thread starting([&] {
        try {
            second.start();
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    if (second.wait_until_serving()) second.stop();
    starting.join();
    EXPECT_EQ(
        error.rfind("Cannot serve metrics on 127.0.0.1:" +
                        std::to_string(server.api().metrics_port()) + ": Address already in use",
                    0),
        0u)
        << error;
}

// The metrics listener's connections are counted apart, with a limit of
// their own: a host that reaches only that port cannot take the API's.
TEST(MetricsListener, ItsConnectionsAreCountedApart) {
    dh_api_limits limits;
    limits.metrics_address = "127.0.0.1";
    limits.metrics_port = 0;
    limits.max_connections = 8;
    limits.unix_reserved_connections = 2;
    limits.max_metrics_connections = 2;
    test_server server(limits);
    const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: board7.example\r\n\r\n";
    std::vector<std::unique_ptr<client<net::ip::tcp>>> held;
    for (std::size_t i = 0; i < limits.max_connections; ++i)
        held.push_back(
            std::make_unique<client<net::ip::tcp>>(tcp_endpoint(server.api().metrics_port())));
    // Accepted in turn: past its limit the listener closes what comes.
    ASSERT_TRUE(held.back()->send_raw(scrape));
    EXPECT_FALSE(held.back()->read_response().has_value());
    ASSERT_TRUE(held.front()->send_raw(scrape));
    const auto scraped = held.front()->read_response();
    ASSERT_TRUE(scraped.has_value());
    EXPECT_EQ(scraped->result_int(), 200);
    EXPECT_NE(scraped->body().find("\ndh_connections_open 0\n"), std::string::npos)
        << "the API's count";

    client<net::ip::tcp> api(tcp_endpoint(server.port()));
    EXPECT_EQ(api.get("/v1/health").result_int(), 200);
}

TEST(MetricsOfADaemon, PromtoolAcceptsThePageOfTheAmplifierDaemon) {
    if (!promtool_available()) GTEST_SKIP() << "promtool missing (Debian package prometheus)";
    test_support::socket_dir dir;
    test_support::child_process daemon(
        {LUMO_DEVICE_HANDLER_BIN, "-m", "dummy", "-p", "0", "--metrics-listen", "127.0.0.1:0"},
        {dir.env()});
    unsigned int port = 0;
    ASSERT_TRUE(test_support::eventually(
        [&] {
            port = test_support::serving_port(daemon.err());
            return port != 0 || !daemon.running();
        },
        std::chrono::seconds(60)));
    ASSERT_NE(port, 0u) << daemon.err();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Once every node has a value (the polled ones after their first poll),
    // and after a listing has read the read-through ones.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            const auto listing = test_support::curl({base + "/v1/nodes/"});
            return listing.find(R"("errors":{})") != std::string::npos || !daemon.running();
        },
        60s));
    ASSERT_TRUE(daemon.running()) << daemon.err();
    const std::string page = test_support::curl({base + "/metrics"});
    EXPECT_NE(page.find(R"(dh_node_value{path="data/caseTemperature"})"), std::string::npos)
        << page;
    EXPECT_NE(page.find(R"(dh_node_value{path="alarms/lossOfSignal/severity"})"),
              std::string::npos);
    // The daemon gives the server its version: in the page and in health.
    EXPECT_NE(page.find("\ndh_build_info{version=\"" + std::string(dh_version) +
                        "\",handler=\"lumo\"} 1\n"),
              std::string::npos)
        << page;
    EXPECT_NE(test_support::curl({base + "/v1/health"})
                  .find(R"("version":")" + std::string(dh_version) + '"'),
              std::string::npos);
    const auto [status, said] = promtool_check(page);
    EXPECT_EQ(status, 0) << said << page;

    // --metrics-listen: the same page for a scraper that names the board.
    std::smatch listen;
    const std::string err = daemon.err();
    ASSERT_TRUE(std::regex_search(err, listen, std::regex("metrics on 127\\.0\\.0\\.1:([0-9]+)")))
        << err;
    const std::string remote = test_support::curl(
        {"-H", "Host: board7.example", "http://127.0.0.1:" + listen[1].str() + "/metrics"});
    EXPECT_NE(remote.find(R"(dh_node_value{path="data/caseTemperature"})"), std::string::npos)
        << remote;
}

}  // namespace
