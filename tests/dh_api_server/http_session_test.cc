// The HTTP session's state machine, driven through an in-memory stream: the
// client's bytes go in, the session's answers come out, with no socket and
// no timing in between.
#include "api-server/memory_stream.hh"
#include "framework/dh_api.hh"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace net = boost::asio;
using dh_api_server::memory_stream;

class MemorySession : public ::testing::Test {
  protected:
    MemorySession() {
        dh::api::const_value<std::string>::create(db_, "data/version", "1.2.3");
        dh::api::status_value<unsigned int>::create(db_, "data/status", 4, 9);
    }

    // Runs one connection whose client sends `input` and then ends; returns
    // all the session wrote.
    std::string exchange(std::string_view input, bool tcp = false) {
        memory_stream client(ioc_.get_executor());
        memory_stream server(ioc_.get_executor());
        client.connect(server);
        server.append(input);
        server.close_remote();
        const auto session = dh_api_server::start_memory_session(std::move(server), ctx_, tcp);
        ioc_.restart();
        ioc_.run();  // nothing here uses a lane: the run ends with the session
        EXPECT_TRUE(session.expired());
        return std::string(client.str());
    }

    net::io_context ioc_;
    dh_db db_;
    dh_api_server::server_context ctx_{db_, "test", dh_api_limits{}, false};
};

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Pipelined requests are answered in order; the answer to HEAD is the GET
// answer's header alone, so the next answer follows it directly.
TEST_F(MemorySession, PipelinedRequestsAndHeadAreAnsweredInOrder) {
    const std::string out = exchange(
        "GET /v1/nodes/data/version HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "HEAD /v1/nodes/data/status HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "GET /v1/nodes/data/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_EQ(count(out, "HTTP/1.1 200 OK\r\n"), 3u) << out;
    const auto version = out.find(R"({"data/version":"1.2.3"})");
    const auto head = out.find("HTTP/1.1 200 OK\r\n", version);
    const auto status = out.find(R"({"data/status":4})");
    ASSERT_NE(version, std::string::npos);
    ASSERT_NE(status, std::string::npos);
    EXPECT_LT(head, status);
    EXPECT_EQ(count(out, R"({"data/status":4})"), 1u) << "HEAD answered with a body:\n" << out;
    // The HEAD answer's header runs straight into the next answer.
    const auto head_end = out.find("\r\n\r\n", head) + 4;
    EXPECT_EQ(out.compare(head_end, 9, "HTTP/1.1 "), 0) << out;
}

// A HEAD that is refused (its Origin, its target) is answered without a body
// too: the next answer follows its header directly.
TEST_F(MemorySession, RefusedHeadsAreAnsweredWithoutTheirBodies) {
    const std::string out = exchange(
        "HEAD /v1/nodes/data/status HTTP/1.1\r\nHost: localhost\r\n"
        "Origin: http://elsewhere.example\r\n\r\n"
        "HEAD /v1/nodes/data/status?x=%zz HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "GET /v1/nodes/data/version HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 403 ", 0), 0u) << out;
    const auto second = out.find("\r\n\r\n") + 4;
    EXPECT_EQ(out.compare(second, 13, "HTTP/1.1 400 "), 0) << out;
    const auto third = out.find("\r\n\r\n", second) + 4;
    EXPECT_EQ(out.compare(third, 16, "HTTP/1.1 200 OK\r"), 0) << out;
    EXPECT_EQ(out.find("\"error\""), std::string::npos) << "a body:\n" << out;
    EXPECT_NE(out.find(R"({"data/version":"1.2.3"})"), std::string::npos) << out;
}

// Expect: 100-continue gets the interim answer before the body is read; a
// body over the server's limit is refused from its length alone, and the
// connection ends after the refusal.
TEST_F(MemorySession, ExpectContinueAndBodyLimit) {
    const std::string continued = exchange(
        "PUT /v1/nodes/data/status HTTP/1.1\r\nHost: localhost\r\n"
        "Expect: 100-continue\r\nContent-Length: 1\r\n\r\n5");
    ASSERT_EQ(continued.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << continued;
    EXPECT_NE(continued.find("HTTP/1.1 405 "), std::string::npos) << continued;

    const std::string big = std::to_string(dh_api_limits{}.max_body_bytes + 1);
    const std::string refused =
        exchange("PUT /v1/nodes/data/status HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + big +
                 "\r\n\r\n5\r\nGET /v1/nodes/data/version HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 413 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
    EXPECT_EQ(count(refused, "HTTP/1.1 "), 1u) << refused;
}

// The Host rule on both kinds of connection: a rebinding name is refused on
// either (a tunnel may end on the Unix socket), a missing Host only over TCP.
TEST_F(MemorySession, HostRulesOnBothSockets) {
    struct host_case {
        std::string headers;
        bool tcp;
        const char* status;
    };
    const std::vector<host_case> cases = {
        {"Host: evil.example\r\n", true, "421"},
        {"Host: evil.example:9501\r\n", false, "421"},
        {"Host: localhost:9501\r\n", false, "200"},
        {"Host: \r\n", false, "200"},
        {"", false, "200"},
        {"", true, "400"},
        {"Host: localhost\r\nHost: evil.example\r\n", false, "400"},
        {"Host: localhost\r\nOrigin: http://localhost\r\nOrigin: http://evil.example\r\n", true,
         "400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers + (c.tcp ? " over TCP" : " over the Unix socket"));
        const std::string answer =
            exchange("GET /v1/nodes/data/version HTTP/1.1\r\n" + c.headers + "\r\n", c.tcp);
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u) << answer;
    }
    // HTTP/1.0 has no Host requirement.
    EXPECT_EQ(
        exchange("GET /v1/nodes/data/version HTTP/1.0\r\n\r\n", true).rfind("HTTP/1.0 200 ", 0),
        0u);
}

}  // namespace
