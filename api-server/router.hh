// From a request's text to what the server does with it, with no connection
// involved: the routing of HTTP requests (target, query, method, headers,
// body) and the parsing of WebSocket request messages. The sessions call
// these and then run the result; tests and fuzzers call them directly.
//
// Nothing here touches the node database: resolving paths to nodes and
// running operations is api_ops.hh's.
#pragma once

#include "api-server/api_ops.hh"
#include "api-server/console.hh"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dh_api_server {

using http_request = boost::beast::http::request<boost::beast::http::string_body>;

enum class route_kind {
    answer,     // `answer` is the whole reply
    node,       // `op` runs on the node database (resolve, then execute)
    metrics,    // the metrics page
    series,     // the samples and changes of op.path (a prefix with series_prefix) after op.since
    websocket,  // the handshake is sound: the connection becomes a WebSocket
    events,     // an event stream of `event_paths`
    console,    // a file of the web console: `asset` (GET, HEAD)
};

struct http_route {
    route_kind kind = route_kind::answer;
    api_result answer;
    node_op op;
    std::vector<std::string> event_paths;
    std::optional<std::string> last_event_id;
    const console_asset* asset = nullptr;
    bool series_prefix = false;
    std::optional<std::uint64_t> series_after;  // series: samples numbered above it
    bool head = false;                          // HEAD: the answer's header without its body
    bool upgrade_required = false;              // a 426: the answer names the WebSocket version
};

// Routes one request. `tcp`: it came over TCP (Host names are checked), not
// over the Unix socket. Never throws but for std::bad_alloc.
http_route route_http(const http_request& request, bool tcp);

// Routes one request to the metrics listener, which serves /metrics (GET,
// HEAD) and nothing else, whatever the Host.
http_route route_metrics_only(const http_request& request);

enum class ws_kind {
    answer,       // `answer` is the whole reply
    node,         // `op` runs on the node database
    subscribe,    // of `path`
    unsubscribe,  // of `path`
};

struct ws_request {
    ws_kind kind = ws_kind::answer;
    std::string id = "null";  // JSON text of the request's "id" (echoed in the answer)
    api_result answer;
    node_op op;
    std::string path;
};

// Parses one WebSocket text message {"id", "op", "path", "value"}.
ws_request parse_ws_message(std::string_view text);

// True when every string (and member name) in `value` is UTF-8. The parser
// checks the bytes of a request, but turns an escaped lone UTF-16 surrogate
// ("\udc00") into bytes that are no UTF-8; an answer or event carrying them
// would be no valid JSON.
bool strings_are_unicode(const rapidjson::Value& value);

// "/v1/nodes/a%2Fb?x=1" -> path "/v1/nodes/a/b", query "x=1" (the path
// decoded, the query still encoded). False for a target that is not a
// well-formed origin-form (RFC 3986: bad percent-escapes, characters that
// must be escaped, an absolute URL).
bool split_target(std::string_view target, std::string& path, std::string& query);
// Every decoded value of `key` in a query string ('+' is a space); a key
// without '=' gives an empty value. Nothing for a query that is not
// well-formed.
std::vector<std::string> query_values(std::string_view query, std::string_view key);

// Node path or prefix from the part of a URL after "/v1/nodes/": a trailing
// '/' (or nothing) makes it a prefix.
struct url_path {
    std::string path;
    bool prefix = false;
};
url_path parse_node_path(std::string_view rest);

// Browser safety and header sanity: the refusal of a request by its Host and
// Origin headers, or nothing. Two Host or two Origin headers, or an HTTP/1.1
// request over TCP without Host, are 400; a Host whose name is not 127.0.0.1,
// localhost or [::1] is 421 (over the Unix socket an empty Host is served
// too); an Origin other than "http://" + Host is 403.
std::optional<api_result> check_origin(const http_request& req, bool tcp);

}  // namespace dh_api_server
