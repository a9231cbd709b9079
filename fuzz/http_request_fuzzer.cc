// Bytes off a connection through the whole HTTP session (parser with the
// server's own limits, 100-continue, HEAD, pipelining, the router, the node
// operations in their lanes, linger) against the fuzz tree, over an in-memory
// stream. Every answer written must be a well-formed HTTP response with a
// status from the API's table and, when it says JSON, a valid JSON body; the
// session must end once the client's bytes have.
#include "api-server/memory_stream.hh"
#include "fuzz/support/fuzz_checks.hh"
#include "fuzz/support/fuzz_tree.hh"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;

dh_api_server::server_context& context() {
    // The server's limits as they are, not restated here.
    static dh_api_server::server_context ctx(dh_fuzz::tree().db, "fuzz", dh_api_limits{}, false);
    return ctx;
}

// The answers the session wrote, one after the other. A HEAD answer has a
// length but no body, so the answers after one cannot be told apart from
// the outside: for an input with a HEAD request only the statuses of the
// answers that parse are checked.
void check_answers(std::string_view out, bool has_head) {
    while (!out.empty()) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.body_limit(out.size());
        boost::beast::error_code ec;
        const std::size_t used = parser.put(net::buffer(out.data(), out.size()), ec);
        if (ec || !parser.is_done()) {
            if (has_head) return;
            dh_fuzz::fail("the session wrote something that is not an HTTP response",
                          out.substr(0, 200));
        }
        const auto& res = parser.get();
        const auto status = static_cast<unsigned int>(res.result_int());
        if (status != 100) {
            if (has_head) {
                if (!dh_fuzz::known_status(status))
                    dh_fuzz::fail("status not in the table", out.substr(0, 200));
            } else if (res[http::field::content_type] == "application/json") {
                dh_fuzz::check_http_body(status, res.body());
            }
        }
        out.remove_prefix(used);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& ctx = context();
    // The first byte picks the transport: Host names are checked over TCP only.
    const bool tcp = (data[0] & 1) != 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    net::io_context ioc;
    dh_api_server::memory_stream client(ioc.get_executor());
    dh_api_server::memory_stream server(ioc.get_executor());
    client.connect(server);
    server.append(input);
    server.close_remote();
    const auto session = dh_api_server::start_memory_session(std::move(server), ctx, tcp);
    // Operations in a lane answer from another thread: the context waits for
    // them while the session lives.
    const auto work = net::make_work_guard(ioc);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!session.expired()) {
        ioc.run_one_for(std::chrono::milliseconds(50));
        if (std::chrono::steady_clock::now() > give_up)
            dh_fuzz::fail("the session did not end after its client's end", input.substr(0, 200));
    }
    check_answers(client.str(), input.find("HEAD") != std::string_view::npos);
    return 0;
}
