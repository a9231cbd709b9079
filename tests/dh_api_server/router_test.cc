// Routing and request parsing without a connection: what a target, query,
// method and body become, and what is refused before any node is touched.
#include "api-server/router.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace dh_api_server;
namespace http = boost::beast::http;

// Builds a request in memory, so route_http can be exercised with no socket or server. Rows
// without a payload pass an empty body.
http_request request(http::verb method, const std::string& target, const std::string& body = {}) {
    // Beast writes the HTTP version as major times ten plus minor, so 11 means HTTP/1.1.
    http_request req(method, target, 11);
    req.set(http::field::host, "127.0.0.1:9500");
    req.body() = body;
    // This has to follow the body assignment, because it derives Content-Length from the body as
    // it is now.
    req.prepare_payload();
    return req;
}

// split_target decodes the path but hands the query back still encoded. Decoding the query before
// it is cut at its separators would turn an escaped & into a real one, so that step is left to
// query_values. In the a%252F row one pass gives a%2F; a second would give a/ and name another
// path.
TEST(Router, TargetsAndQueriesAreDecodedOnce) {
    struct row {
        const char* target;
        bool ok;
        const char* path;
        const char* query;
    };
    const row rows[] = {
        {"/v1/nodes/data%2Fpin/alarm", true, "/v1/nodes/data/pin/alarm", ""},
        {"/v1/history?since=3&prefix=data%2Fgain", true, "/v1/history",
         "since=3&prefix=data%2Fgain"},
        {"/v1/nodes/a%252F", true, "/v1/nodes/a%2F", ""},  // decoded once only
        {"/v1/nodes/bad%2", false, "", ""},
        {"/v1/nodes/bad%zz", false, "", ""},
        {"http://127.0.0.1/v1/health", false, "", ""},  // absolute form
        {"*", false, "", ""},
        {"/v1/nodes/a b", false, "", ""},
    };
    for (const auto& r : rows) {
        std::string path, query;
        EXPECT_EQ(split_target(r.target, path, query), r.ok) << r.target;
        // After a refusal the outputs are not checked, so the empty strings in those rows are only
        // fillers.
        if (!r.ok) continue;
        EXPECT_EQ(path, r.path) << r.target;
        EXPECT_EQ(query, r.query) << r.target;
    }
    // Values come back in the order of the query and x is skipped. %2F becomes a slash, + a space,
    // and a bare name with no equals sign counts as an empty value.
    EXPECT_EQ(query_values("path=a%2Fb&x=1&path=c+d&path", "path"),
              (std::vector<std::string>{"a/b", "c d", ""}));
    // A broken escape gives no value at all rather than the raw text.
    EXPECT_TRUE(query_values("path=%zz", "path").empty());
}

TEST(Router, RequestsBecomeOperationsOrAnswers) {
    struct row {
        http::verb method;
        const char* target;
        const char* body;
        // The kind decides which later columns are checked: status for an answer, op and path for
        // a node operation. Events and metrics rows check the kind alone, so their op and path are
        // fillers.
        route_kind kind;
        unsigned int status;  // of an answer
        op_kind op;           // of a node operation
        const char* path;
    };
    // The trailing slash picks the operation: data/gain is a get, while data/ is a list whose path
    // loses the slash, and nothing after /v1/nodes/ lists from the empty path. Writing to such a
    // prefix is a 405. A PUT body must parse as JSON, hence 17.5 passes and 17,5 does not.
    const row rows[] = {
        {http::verb::get, "/v1/nodes/data/gain", "", route_kind::node, 0, op_kind::get,
         "data/gain"},
        {http::verb::get, "/v1/nodes/data/", "", route_kind::node, 0, op_kind::list, "data"},
        {http::verb::get, "/v1/nodes/", "", route_kind::node, 0, op_kind::list, ""},
        {http::verb::put, "/v1/nodes/config/gain", "17.5", route_kind::node, 0, op_kind::write,
         "config/gain"},
        {http::verb::put, "/v1/nodes/config/gain", "17,5", route_kind::answer, 400, op_kind::get,
         ""},
        {http::verb::put, "/v1/nodes/config/", "1", route_kind::answer, 405, op_kind::get, ""},
        // A lone surrogate would come back in answers as bytes that are no UTF-8.
        {http::verb::put, "/v1/nodes/config/name", R"("a\udc00")", route_kind::answer, 400,
         op_kind::get, ""},
        {http::verb::put, "/v1/nodes/config/name", R"("\ud83d\ude00")", route_kind::node, 0,
         op_kind::write, "config/name"},
        {http::verb::delete_, "/v1/nodes/config/gain", "", route_kind::node, 0, op_kind::reset,
         "config/gain"},
        {http::verb::get, "/v1/info/data/", "", route_kind::node, 0, op_kind::info_list, "data"},
        {http::verb::post, "/v1/info/data/gain", "", route_kind::answer, 405, op_kind::get, ""},
        {http::verb::get, "/v1/history?prefix=data%2Fpin", "", route_kind::node, 0,
         op_kind::history, "data/pin"},
        {http::verb::get, "/v1/history?since=x", "", route_kind::answer, 400, op_kind::get, ""},
        {http::verb::get, "/v1/events", "", route_kind::answer, 400, op_kind::get, ""},
        {http::verb::get, "/v1/events?path=data/gain", "", route_kind::events, 0, op_kind::get, ""},
        {http::verb::get, "/metrics", "", route_kind::metrics, 0, op_kind::get, ""},
        {http::verb::get, "/v1/ws", "", route_kind::answer, 400, op_kind::get, ""},  // no upgrade
        {http::verb::get, "/v2/nodes", "", route_kind::answer, 404, op_kind::get, ""},
    };
    for (const auto& r : rows) {
        const auto route = route_http(request(r.method, r.target, r.body), true);
        // A wrong kind ends the whole test here, since the fields read below only mean something
        // for the expected kind.
        ASSERT_EQ(route.kind, r.kind) << r.target;
        if (r.kind == route_kind::answer) {
            EXPECT_EQ(route.answer.status, r.status) << r.target;
        } else if (r.kind == route_kind::node) {
            EXPECT_EQ(route.op.kind, r.op) << r.target;
            EXPECT_EQ(route.op.path, r.path) << r.target;
        }
    }
    // HEAD is a GET whose answer has no body, on every endpoint.
    const auto head = route_http(request(http::verb::head, "/v1/events"), true);
    EXPECT_TRUE(head.head);
    // A GET here without a path gives 400 in the table above, so 405 shows that the method is
    // refused ahead of the missing parameter.
    EXPECT_EQ(head.answer.status, 405u);
}

TEST(Router, WebSocketMessages) {
    struct row {
        const char* text;
        ws_kind kind;
        // The id is kept as JSON text, not as a decoded value: 7 stays 7, and the string a keeps
        // its quotes. It is null when the message has none or cannot be parsed.
        const char* id;
        unsigned int status;  // of an answer
    };
    // In the last two rows the whole message is refused, so even a readable id of 1 is not echoed.
    // The last row is an ordinary literal because \xff must become one invalid byte; a raw literal
    // would keep the four characters.
    const row rows[] = {
        {R"({"id":7,"op":"get","path":"data/gain"})", ws_kind::node, "7", 0},
        {R"({"id":"a","op":"subscribe","path":"data/gain"})", ws_kind::subscribe, "\"a\"", 0},
        {R"({"id":[1],"op":"write","path":"config/gain"})", ws_kind::answer, "[1]", 400},
        {R"({"op":"reset","path":"config/"})", ws_kind::answer, "null", 405},
        {R"({"id":1,"op":"fly"})", ws_kind::answer, "1", 400},
        {R"({"id":1})", ws_kind::answer, "1", 400},
        {"[1,2]", ws_kind::answer, "null", 400},
        {R"({"id":"\udfff","op":"get","path":"data/gain"})", ws_kind::answer, "null", 400},
        {"{\"id\":1,\"op\":\"get\",\"path\":\"\xff\"}", ws_kind::answer, "null", 400},
    };
    for (const auto& r : rows) {
        const auto request = parse_ws_message(r.text);
        EXPECT_EQ(request.kind, r.kind) << r.text;
        EXPECT_EQ(request.id, r.id) << r.text;
        if (r.kind == ws_kind::answer) {
            EXPECT_EQ(request.answer.status, r.status) << r.text;
        }
    }
    const auto write = parse_ws_message(R"({"id":2,"op":"write","path":"config/gain","value":3})");
    ASSERT_EQ(write.kind, ws_kind::node);
    // Must hold before the value is dereferenced on the next line.
    ASSERT_TRUE(write.op.value);
    EXPECT_EQ(write.op.value->GetInt(), 3);
}

// Nesting is bounded before the (recursive) parser sees the text: 64 levels
// pass, 65 are refused, and brackets inside strings do not count.
TEST(Router, JsonNestingIsBounded) {
    // Wraps inner in depth arrays, so nested(2) gives [[1]].
    const auto nested = [](int depth, const std::string& inner = "1") {
        return std::string(static_cast<std::size_t>(depth), '[') + inner +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    struct row {
        std::string body;
        unsigned int status;  // 0: a write operation
    };
    // The 63 arrays plus one object make exactly 64 levels; counting the brackets in the string,
    // which go on after an escaped quote, would exceed the limit. The last row swaps the first
    // bracket for a brace, which keeps 64 levels, so its 400 is due to syntax and not depth.
    const std::vector<row> rows = {
        {nested(64), 0},
        {nested(65), 400},
        {nested(32768), 400},
        {nested(63, R"({"a":"[[[[[[[[\"[[[[["})"), 0},
        {"{" + nested(64).substr(1), 400},  // malformed, still bounded
    };
    for (const auto& r : rows) {
        // The trace is cut because the deepest body is 65537 characters long.
        SCOPED_TRACE(r.body.substr(0, 80));
        const auto route =
            route_http(request(http::verb::put, "/v1/nodes/config/gain", r.body), true);
        if (r.status == 0) {
            EXPECT_EQ(route.kind, route_kind::node);
        } else {
            ASSERT_EQ(route.kind, route_kind::answer);
            EXPECT_EQ(route.answer.status, r.status);
        }
    }
    const auto deep =
        route_http(request(http::verb::put, "/v1/nodes/config/gain", nested(65)), true);
    // Other malformed bodies also give 400, so only the message text shows that depth was the
    // reason.
    EXPECT_NE(deep.answer.json.find("Malformed JSON: nested too deeply"), std::string::npos);
    // The message object adds a level of its own, making 101 here. The raw literal stops after the
    // value's colon, so the closing brace is appended.
    const auto ws =
        parse_ws_message(R"({"id":1,"op":"write","path":"a","value":)" + nested(100) + "}");
    EXPECT_EQ(ws.kind, ws_kind::answer);
    EXPECT_EQ(ws.answer.status, 400u);
}

}  // namespace
