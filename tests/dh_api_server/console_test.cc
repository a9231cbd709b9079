// The web console's files as the HTTP session serves them (through the
// in-memory stream): each file's bytes, gzip or identity, against the file
// in the source tree; the headers; conditional and HEAD requests; the
// refusals. Then the pieces on their own: the Accept-Encoding and
// If-None-Match readers and the gzip reader.
#include "api-server/console.hh"
#include "api-server/memory_stream.hh"
#include "framework/dh_api.hh"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/crc.hpp>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace dh_api_server;
using response = http::response<http::string_body>;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WebConsole : public ::testing::Test {
  protected:
    // Runs one connection whose client sends `input`; returns all the
    // session wrote.
    std::string exchange(std::string_view input, bool tcp = true, bool metrics_only = false) {
        memory_stream client(ioc_.get_executor());
        memory_stream server(ioc_.get_executor());
        client.connect(server);
        server.append(input);
        server.close_remote();
        const auto session = start_memory_session(std::move(server), ctx_, tcp, metrics_only);
        ioc_.restart();
        ioc_.run();
        EXPECT_TRUE(session.expired());
        return std::string(client.str());
    }

    net::io_context ioc_;
    dh_db db_;
    server_context ctx_{db_, "test", dh_api_limits{}, false};
};

// The answers in `out`, one per request; `head[i]`: the i-th was a HEAD
// (its answer has a header only). Whatever follows the last is an error.
std::vector<response> parse_answers(std::string_view out, const std::vector<bool>& head) {
    std::vector<response> answers;
    for (const bool h : head) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.skip(h);
        boost::beast::error_code ec;
        const auto used = parser.put(net::buffer(out.data(), out.size()), ec);
        EXPECT_FALSE(ec) << ec.message() << " in:\n" << out;
        if (ec || !parser.is_done()) {
            ADD_FAILURE() << "incomplete answer:\n" << out;
            return answers;
        }
        out.remove_prefix(used);
        answers.push_back(parser.release());
    }
    EXPECT_TRUE(out.empty()) << "bytes after the last answer:\n" << out;
    return answers;
}

std::string get(const char* method, const std::string& target, const std::string& headers = "") {
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:9500\r\n" + headers +
           "\r\n";
}

// For every file: the gzip answer inflates to the file, the identity answer
// is the file, both carry every header; HEAD tells the length without the
// body; a current If-None-Match gets 304 without a body, another one 200.
TEST_F(WebConsole, EveryFileIsServedAsInTheSourceTree) {
    struct file {
        const char* target;
        std::string source;
        const char* content_type;
    };
    const std::string page = DH_CONSOLE_SOURCE_DIR;
    const std::string uplot = DH_UPLOT_DIR;
    const std::vector<file> files = {
        {"/", page + "/index.html", "text/html; charset=utf-8"},
        {"/console/console.js", page + "/console.js", "text/javascript; charset=utf-8"},
        {"/console/console.css", page + "/console.css", "text/css; charset=utf-8"},
        {"/console/icon.svg", page + "/icon.svg", "image/svg+xml"},
        {"/console/uPlot.iife.min.js", uplot + "/uPlot.iife.min.js",
         "text/javascript; charset=utf-8"},
        {"/console/uPlot.min.css", uplot + "/uPlot.min.css", "text/css; charset=utf-8"},
    };
    EXPECT_EQ(console_assets().size(), files.size()) << "files served that the test does not know";
    std::set<std::string> etags;
    for (const auto& f : files) {
        SCOPED_TRACE(f.target);
        const std::string content = read_file(f.source);
        const console_asset* asset = find_console_asset(f.target);
        ASSERT_NE(asset, nullptr);
        const std::string etag(asset->etag);
        ASSERT_EQ(etag.size(), 18u) << etag;
        EXPECT_EQ(etag.find_first_not_of("0123456789abcdef", 1), 17u) << etag;
        EXPECT_TRUE(etags.insert(etag).second) << "the same ETag twice: " << etag;

        const auto answers = parse_answers(
            exchange(get("GET", f.target, "Accept-Encoding: br, GZip;q=0.8\r\n") +
                     get("GET", f.target) +
                     get("GET", f.target, "Accept-Encoding: gzip;q=0, *\r\n") +
                     get("HEAD", f.target, "Accept-Encoding: gzip\r\n") + get("HEAD", f.target) +
                     get("GET", f.target, "If-None-Match: \"0\", W/" + etag + "\r\n") +
                     get("GET", f.target, "If-None-Match: \"0123456789abcdef\"\r\n")),
            {false, false, false, true, true, false, false});
        ASSERT_EQ(answers.size(), 7u);
        const bool gzip[] = {true, false, false, true, false, false, false};
        for (std::size_t i = 0; i < answers.size(); ++i) {
            SCOPED_TRACE("answer " + std::to_string(i));
            const auto& a = answers[i];
            EXPECT_EQ(a.result_int(), i == 5 ? 304u : 200u);
            EXPECT_EQ(a[http::field::content_type], f.content_type);
            EXPECT_EQ(a["Content-Security-Policy"], "default-src 'self'; frame-ancestors 'none'");
            EXPECT_EQ(a["X-Content-Type-Options"], "nosniff");
            EXPECT_EQ(a["Referrer-Policy"], "no-referrer");
            EXPECT_EQ(a[http::field::x_frame_options], "DENY");
            EXPECT_EQ(a[http::field::etag], etag);
            EXPECT_EQ(a[http::field::cache_control], "no-cache");
            EXPECT_EQ(a[http::field::vary], "Accept-Encoding");
            EXPECT_EQ(a.count(http::field::content_encoding), gzip[i] ? 1u : 0u);
            if (gzip[i]) {
                EXPECT_EQ(a[http::field::content_encoding], "gzip");
            }
        }
        const auto inflated =
            gunzip({reinterpret_cast<const unsigned char*>(answers[0].body().data()),
                    answers[0].body().size()},
                   content.size());
        ASSERT_TRUE(inflated) << "the gzip answer does not inflate to the file's size";
        EXPECT_TRUE(*inflated == content) << "the gzip answer is not the file";
        EXPECT_TRUE(answers[1].body() == content) << "no Accept-Encoding: not the file";
        EXPECT_TRUE(answers[2].body() == content) << "gzip;q=0: not the file";
        EXPECT_EQ(answers[3][http::field::content_length],
                  std::to_string(answers[0].body().size()));
        EXPECT_EQ(answers[4][http::field::content_length], std::to_string(content.size()));
        EXPECT_TRUE(answers[5].body().empty());
        EXPECT_TRUE(answers[6].body() == content);
    }
    // Counted as every other answer.
    const auto counts = ctx_.metrics.answers();
    EXPECT_EQ(counts[200 - 100], 6 * files.size());
    EXPECT_EQ(counts[304 - 100], files.size());
}

// What is refused, with the API's JSON error: other methods, unknown files,
// the browser-safety checks (before the file is looked at), and the
// metrics-only listener, which serves none of the console.
TEST_F(WebConsole, RefusalsAreTheApisErrors) {
    struct refusal {
        std::string request;
        bool metrics_only;
        unsigned status;
    };
    const std::vector<refusal> cases = {
        {get("POST", "/", "Content-Length: 0\r\n"), false, 405},
        {get("PUT", "/console/console.js", "Content-Length: 0\r\n"), false, 405},
        {get("DELETE", "/console/uPlot.min.css"), false, 405},
        {get("GET", "/console/nothing.js"), false, 404},
        {get("GET", "/console/"), false, 404},
        {get("GET", "/console/../index.html"), false, 404},
        {"GET / HTTP/1.1\r\nHost: console.example\r\n\r\n", false, 421},
        {"GET /console/console.js HTTP/1.1\r\nHost: 127.0.0.1:9500\r\n"
         "Origin: http://console.example\r\n\r\n",
         false, 403},
        {get("GET", "/"), true, 404},
        {get("GET", "/console/console.js"), true, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto answers = parse_answers(exchange(c.request, true, c.metrics_only), {false});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].result_int(), c.status);
        EXPECT_EQ(answers[0][http::field::content_type], "application/json");
        EXPECT_EQ(answers[0].body().rfind(R"({"error":{"code":)", 0), 0u) << answers[0].body();
        EXPECT_EQ(answers[0].count(http::field::etag), 0u);
    }
}

TEST(WebConsoleAcceptEncoding, GzipIsChosenByItsWeight) {
    struct row {
        const char* value;
        bool gzip;
    };
    const row rows[] = {
        {"", false},
        {"gzip", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"deflate, gzip;q=0.5, br", true},
        {"gzip ; Q=1.000", true},
        {"gzip;q=0.001", true},
        {"gzip;q=0", false},
        {"gzip;q=0.000, *", false},  // refused by name: * does not bring it back
        {"*", true},
        {"*;q=0", false},
        {"identity", false},
        {"deflate, br", false},
        {"gzip;q=1.5", false},  // malformed weights are ignored
        {"gzip;q=abc", false},
        {"gzip;q=0.0001", false},
        {",, gzip ,", true},
        {"gzipx", false},
    };
    for (const auto& r : rows) EXPECT_EQ(accepts_gzip(r.value), r.gzip) << '"' << r.value << '"';
}

TEST(WebConsoleIfNoneMatch, EntityTagsAreComparedWeakly) {
    const std::string_view etag = R"("0123456789abcdef")";
    struct row {
        const char* value;
        bool match;
    };
    const row rows[] = {
        {R"("0123456789abcdef")", true},
        {R"(W/"0123456789abcdef")", true},
        {R"("1", "2",W/"0123456789abcdef")", true},
        {"*", true},
        {" * ", true},
        {R"("0123456789ABCDEF")", false},
        {R"(w/"0123456789abcdef")", false},  // the prefix is "W/"
        {R"("0123456789abcde")", false},
        {"0123456789abcdef", false},           // not quoted
        {R"("1" "0123456789abcdef")", false},  // no comma
        {R"("0123456789abcdef)", false},
        {"", false},
        {"*, \"1\"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(etag_matches(r.value, etag), r.match) << r.value;
}

// A member of `gzip -9 -n` whose deflate data ends with a code the inflater
// can only decode when it may look past the data (see gunzip); then the
// header's optional fields, and damage to each part.
TEST(WebConsoleGunzip, OptionalFieldsAndDamage) {
    const std::string text =
        "# Client API of the device handlers\n\nBoth daemons serve their node tree "
        "through the same API server\n(`platform/dh_";
    const std::vector<unsigned char> member = {
        0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x1d, 0x8c, 0x31, 0x0e, 0xc2,
        0x30, 0x10, 0x04, 0x7b, 0xbf, 0x62, 0x25, 0x9a, 0x74, 0xbc, 0x01, 0xa8, 0xe8, 0xf2, 0x03,
        0x62, 0xe5, 0x36, 0x9c, 0x25, 0xdb, 0x17, 0x9d, 0x4d, 0xde, 0x1f, 0xe2, 0x6e, 0x56, 0x9a,
        0x9d, 0x1b, 0x5e, 0x39, 0xb1, 0x76, 0x3c, 0xe6, 0x37, 0x6c, 0x43, 0x57, 0x42, 0x78, 0xa4,
        0x95, 0xd0, 0x58, 0x25, 0xd3, 0x5b, 0x08, 0x4f, 0xeb, 0x0a, 0x89, 0x2c, 0x56, 0x1b, 0x1a,
        0xfd, 0xe0, 0xe5, 0x25, 0x47, 0x35, 0xf9, 0xa3, 0xf3, 0xda, 0x6e, 0xbf, 0xaf, 0x8e, 0x7f,
        0x8b, 0x85, 0xa3, 0x37, 0x54, 0x0f, 0xd3, 0xb2, 0xe7, 0xd8, 0x37, 0xf3, 0x72, 0x17, 0xfd,
        0x9c, 0x43, 0x3a, 0x88, 0x85, 0x72, 0x00, 0x00, 0x00};
    ASSERT_EQ(text.size(), 114u);
    const auto inflated = gunzip(member, text.size());
    ASSERT_TRUE(inflated);
    EXPECT_EQ(*inflated, text);

    // FEXTRA, FNAME, FCOMMENT and FHCRC (the low half of the CRC-32 of the
    // header before it) ahead of the same data.
    const auto with_fields = [&](bool good_header_crc) {
        std::vector<unsigned char> v(member.begin(), member.begin() + 10);
        v[3] = 0x1e;
        const std::string fields("\x02\0xyn\0c\0", 8);  // XLEN 2, "xy"; "n"; "c"
        v.insert(v.end(), fields.begin(), fields.end());
        boost::crc_32_type crc;
        crc.process_bytes(v.data(), v.size());
        const unsigned header_crc = (crc.checksum() & 0xffffU) ^ (good_header_crc ? 0U : 1U);
        v.push_back(static_cast<unsigned char>(header_crc & 0xffU));
        v.push_back(static_cast<unsigned char>(header_crc >> 8));
        v.insert(v.end(), member.begin() + 10, member.end());
        return gunzip(v, text.size());
    };
    const auto fields = with_fields(true);
    ASSERT_TRUE(fields);
    EXPECT_EQ(*fields, text);
    EXPECT_FALSE(with_fields(false)) << "header CRC";

    const auto damaged = [&](auto change) {
        std::vector<unsigned char> v = member;
        change(v);
        return gunzip(v, text.size()).has_value();
    };
    EXPECT_FALSE(damaged([](auto& v) { v[v.size() - 8] ^= 1; })) << "CRC-32";
    EXPECT_FALSE(damaged([](auto& v) { v[v.size() - 4] ^= 1; })) << "size";
    EXPECT_FALSE(damaged([](auto& v) { v[20] ^= 0x10; })) << "data";
    EXPECT_FALSE(damaged([](auto& v) { v.pop_back(); })) << "truncated";
    EXPECT_FALSE(damaged([](auto& v) { v.push_back(0); })) << "trailing byte";
    EXPECT_FALSE(damaged([](auto& v) { v[3] = 0x20; })) << "reserved flag";
    EXPECT_FALSE(damaged([](auto& v) { v[3] = 0x08; })) << "unterminated name";
    EXPECT_FALSE(damaged([](auto& v) { v[2] = 7; })) << "method";
    EXPECT_FALSE(gunzip(member, text.size() - 1));
    EXPECT_FALSE(gunzip(member, text.size() + 1));
    EXPECT_FALSE(gunzip({member.data(), 17}, 0));
}

}  // namespace
