// An HTTP request, as bytes off a connection, through the parser with the
// server's limits, the router and the node operations against the fuzz tree.
// Every answer must be valid JSON with a status from the API's table.
#include "api-server/router.hh"
#include "fuzz/support/fuzz_checks.hh"
#include "fuzz/support/fuzz_tree.hh"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& tree = dh_fuzz::tree();
    if (size == 0) return 0;
    // The first byte picks the transport: Host names are checked over TCP only.
    const bool tcp = (data[0] & 1) != 0;
    boost::asio::const_buffer input(data + 1, size - 1);

    http::request_parser<http::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(64 * 1024);
    parser.eager(true);
    boost::beast::error_code ec;
    while (input.size() > 0 && !parser.is_done()) {
        const std::size_t used = parser.put(input, ec);
        if (ec) break;
        input += used;
    }
    if (!parser.is_done()) return 0;
    const dh_api_server::http_request request = parser.release();

    auto route = dh_api_server::route_http(request, tcp);
    switch (route.kind) {
        case dh_api_server::route_kind::answer:
            dh_fuzz::check_http_answer(route.answer);
            return 0;
        case dh_api_server::route_kind::events:
            if (route.event_paths.empty()) dh_fuzz::fail("an event stream of no path", "");
            return 0;
        case dh_api_server::route_kind::websocket:
        case dh_api_server::route_kind::metrics:
            return 0;
        case dh_api_server::route_kind::node:
            break;
    }
    if (auto error = dh_api_server::resolve(tree.db, route.op)) {
        dh_fuzz::check_http_answer(*error);
        return 0;
    }
    dh_fuzz::check_http_answer(dh_api_server::execute(tree.db, "fuzz", route.op));
    return 0;
}
