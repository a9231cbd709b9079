#include "api-server/router.hh"

#include <rapidjson/error/en.h>
#include <rapidjson/writer.h>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

namespace dh_api_server {

namespace http = boost::beast::http;
namespace urls = boost::urls;
using dh::api::dh_error;

namespace {

std::optional<std::string_view> header(const http_request& req, http::field field) {
    const auto it = req.find(field);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

api_result method_not_allowed() {
    return error_result(405, dh_error(dh::api::operation_not_supported_code, "Method not allowed"));
}

template <class Document>
std::optional<api_result> malformed_json(const Document& doc) {
    if (!doc.HasParseError()) {
        if (strings_are_unicode(doc)) return std::nullopt;
        return error_result(
            400, dh_error(-22, "Malformed JSON: a string escapes a lone UTF-16 surrogate"));
    }
    return error_result(
        400, dh_error(-22, std::string("Malformed JSON: ") +
                               rapidjson::GetParseError_En(doc.GetParseError()) + " at offset " +
                               std::to_string(doc.GetErrorOffset())));
}

// Deepest nesting a request's JSON may have. The parser and every walk over a
// value recurse once per level, so a deep body would grow the stack of the
// thread that parses it (pages that stay resident).
constexpr int max_json_depth = 64;

// True when `text` opens no more than max_json_depth arrays or objects at
// once (brackets inside strings do not count). Malformed text is left to the
// parser.
bool nesting_within_limit(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_json_depth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Parses a request's JSON text, or answers why it cannot be.
std::optional<api_result> parse_request_json(dh_json_document& doc, std::string_view text) {
    if (!nesting_within_limit(text))
        return error_result(400, dh_error(-22, "Malformed JSON: nested too deeply"));
    // Not kParseFullPrecisionFlag: RapidJSON's exact path takes "0e212" to
    // undefined behaviour (a count of the leading zeros of zero). What
    // clients write is narrowed to float, which the default reading's last
    // bit of a double does not reach.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    return malformed_json(doc);
}

// What Beast's accept would refuse, answered with the JSON body instead.
std::optional<api_result> check_ws_handshake(const http_request& req, bool& upgrade_required) {
    if (req.method() != http::verb::get)
        return error_result(405, dh_error(dh::api::operation_not_supported_code,
                                          "WebSocket handshake must be a GET"));
    if (req.version() < 11 || !header(req, http::field::host))
        return error_result(400, dh_error(-22, "WebSocket handshake needs HTTP/1.1 and Host"));
    if (!boost::beast::websocket::is_upgrade(req))
        return error_result(400, dh_error(-22, "WebSocket upgrade expected"));
    const auto key = header(req, http::field::sec_websocket_key);
    if (!key || key->empty() || key->size() > 24)
        return error_result(400, dh_error(-22, "Missing or invalid Sec-WebSocket-Key"));
    const auto version = header(req, http::field::sec_websocket_version);
    if (!version || *version != "13") {
        upgrade_required = true;
        return error_result(426, dh_error(-22, "Sec-WebSocket-Version 13 required"));
    }
    return std::nullopt;
}

// An answer of its own; to HEAD (`head`) without its body, refusals too: on a
// kept connection a body would be read as the next answer.
http_route answer(api_result result, bool head = false) {
    http_route route;
    route.answer = std::move(result);
    route.head = head;
    return route;
}

// The node and info endpoints: `rest` is what follows "/v1/nodes/" or
// "/v1/info/".
http_route node_route(http::verb method, bool info, std::string_view rest,
                      const std::string& body) {
    const url_path target = parse_node_path(rest);
    http_route route;
    route.kind = route_kind::node;
    route.op.path = target.path;
    if (info) {
        if (method != http::verb::get) return answer(method_not_allowed());
        route.op.kind = target.prefix ? op_kind::info_list : op_kind::info;
        return route;
    }
    switch (method) {
        case http::verb::get:
            route.op.kind = target.prefix ? op_kind::list : op_kind::get;
            return route;
        case http::verb::put:
        case http::verb::post: {
            if (target.prefix) return answer(method_not_allowed());
            route.op.kind = op_kind::write;
            route.op.value = std::make_shared<dh_json_document>();
            if (auto error = parse_request_json(*route.op.value, body))
                return answer(std::move(*error));
            return route;
        }
        case http::verb::delete_:
            if (target.prefix) return answer(method_not_allowed());
            route.op.kind = op_kind::reset;
            return route;
        default:
            return answer(method_not_allowed());
    }
}

// The name part of a Host header ("[::1]:80" -> "[::1]"); nothing when the
// port part is not a number.
std::optional<std::string_view> host_name(std::string_view host) {
    std::size_t end = 0;
    if (!host.empty() && host.front() == '[') {
        end = host.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        ++end;
    } else {
        end = std::min(host.find(':'), host.size());
    }
    if (end < host.size()) {
        if (host[end] != ':') return std::nullopt;
        const auto port = host.substr(end + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
    }
    return host.substr(0, end);
}

// An output stream for RapidJSON's writer that keeps nothing.
struct discard_stream {
    using Ch = char;
    void Put(char) {}
    void Flush() {}
};

std::string string_member(const dh_json_value& msg, const char* name, bool& present) {
    const auto it = msg.FindMember(name);
    present = it != msg.MemberEnd() && it->value.IsString();
    return present ? std::string(it->value.GetString(), it->value.GetStringLength())
                   : std::string();
}

}  // namespace

http_route route_http(const http_request& req, bool tcp) {
    auto method = req.method();
    const bool head = method == http::verb::head;
    std::string path, query;
    if (!split_target(req.target(), path, query))
        return answer(error_result(400, dh_error(-22, "Malformed request target")), head);
    // A page in a browser must not reach the API (no authentication):
    // refused by its Origin or its Sec-Fetch-Site, and by a Host that DNS
    // rebinding would give.
    if (auto refusal = check_origin(req, tcp)) return answer(std::move(*refusal), head);

    if (head && path != "/v1/ws" && path != "/v1/events") method = http::verb::get;
    http_route route = [&]() -> http_route {
        if (path == "/v1/ws") {
            http_route ws;
            if (auto error = check_ws_handshake(req, ws.upgrade_required)) {
                ws.answer = std::move(*error);
                return ws;
            }
            ws.kind = route_kind::websocket;
            return ws;
        }
        if (path == "/v1/events") {
            if (method != http::verb::get) return answer(method_not_allowed());
            http_route events;
            events.event_paths = query_values(query, "path");
            if (events.event_paths.empty())
                return answer(error_result(400, dh_error(-22, "No path given")));
            if (auto id = req.find("Last-Event-ID"); id != req.end())
                events.last_event_id = std::string(id->value());
            events.kind = route_kind::events;
            return events;
        }
        if (path == "/metrics") {
            if (method != http::verb::get) return answer(method_not_allowed());
            http_route metrics;
            metrics.kind = route_kind::metrics;
            return metrics;
        }
        if (path == "/v1/series") {
            if (method != http::verb::get) return answer(method_not_allowed());
            http_route series;
            series.kind = route_kind::series;
            auto node = query_values(query, "path");
            auto prefix = query_values(query, "prefix");
            if (!node.empty()) {
                series.op.path = node.front();
            } else if (!prefix.empty()) {
                series.op.path = prefix.front();
                while (series.op.path.ends_with('/')) series.op.path.pop_back();
                series.series_prefix = true;
            } else {
                return answer(error_result(400, dh_error(-22, "No path given")));
            }
            const auto since = query_values(query, "since");
            if (!since.empty()) {
                const auto n = parse_uint(since.front());
                if (!n || *n > std::uint64_t{1} << 62)
                    return answer(
                        error_result(400, dh_error(-22, "Invalid since: " + since.front())));
                series.op.since = *n;
            }
            if (auto after = query_values(query, "after"); !after.empty()) {
                const auto n = parse_uint(after.front());
                if (!n)
                    return answer(
                        error_result(400, dh_error(-22, "Invalid after: " + after.front())));
                if (!since.empty())
                    return answer(error_result(400, dh_error(-22, "Give either since or after")));
                series.series_after = *n;
            }
            return series;
        }
        if (path == "/v1/health" || path == "/v1/history") {
            if (method != http::verb::get) return answer(method_not_allowed());
            http_route node;
            node.kind = route_kind::node;
            if (path == "/v1/health") {
                node.op.kind = op_kind::health;
                return node;
            }
            node.op.kind = op_kind::history;
            if (auto since = query_values(query, "since"); !since.empty()) {
                const auto n = parse_uint(since.front());
                if (!n)
                    return answer(
                        error_result(400, dh_error(-22, "Invalid since: " + since.front())));
                node.op.since = *n;
            }
            if (auto prefix = query_values(query, "prefix"); !prefix.empty())
                node.op.path = prefix.front();
            return node;
        }
        const std::string_view p = path;
        if (p == "/" || p.starts_with("/console/")) {
            http_route console;
            console.asset = find_console_asset(p);
            if (!console.asset) return answer(not_found("No such resource: " + path));
            if (method != http::verb::get) return answer(method_not_allowed());
            console.kind = route_kind::console;
            return console;
        }
        if (p == "/v1/nodes" || p.starts_with("/v1/nodes/"))
            return node_route(method, false, p.size() > 10 ? p.substr(10) : "", req.body());
        if (p == "/v1/info" || p.starts_with("/v1/info/"))
            return node_route(method, true, p.size() > 9 ? p.substr(9) : "", req.body());
        return answer(not_found("No such resource: " + path));
    }();
    route.head = head;
    return route;
}

http_route route_metrics_only(const http_request& req) {
    const bool head = req.method() == http::verb::head;
    std::string path, query;
    if (!split_target(req.target(), path, query))
        return answer(error_result(400, dh_error(-22, "Malformed request target")), head);
    if (path != "/metrics")
        return answer(
            not_found("No such resource: " + path + " (this address serves /metrics only)"), head);
    if (req.method() != http::verb::get && !head) return answer(method_not_allowed());
    http_route route;
    route.head = head;
    route.kind = route_kind::metrics;
    return route;
}

ws_request parse_ws_message(std::string_view text) {
    ws_request request;
    const auto fail = [&request](api_result result) {
        request.kind = ws_kind::answer;
        request.answer = std::move(result);
        return std::move(request);
    };
    dh_json_document msg;
    if (auto error = parse_request_json(msg, text)) return fail(std::move(*error));
    if (!msg.IsObject()) return fail(error_result(400, dh_error(-22, "Request is not an object")));

    if (auto it = msg.FindMember("id"); it != msg.MemberEnd())
        request.id = dh_json_to_string(it->value);
    bool has_op = false, has_path = false;
    const std::string op = string_member(msg, "op", has_op);
    std::string path = string_member(msg, "path", has_path);
    if (!has_op) return fail(error_result(400, dh_error(-22, "Missing op")));

    if (op == "subscribe" || op == "unsubscribe") {
        request.kind = op == "subscribe" ? ws_kind::subscribe : ws_kind::unsubscribe;
        request.path = std::move(path);
        return request;
    }

    const url_path target = parse_node_path(path);
    request.op.path = target.path;
    if (op == "get") {
        request.op.kind = target.prefix ? op_kind::list : op_kind::get;
    } else if (op == "list") {
        request.op.kind = op_kind::list;
    } else if (op == "info") {
        request.op.kind = target.prefix ? op_kind::info_list : op_kind::info;
    } else if (op == "write" || op == "reset") {
        // As the matching HTTP request on a prefix.
        if (target.prefix) return fail(method_not_allowed());
        request.op.kind = op == "write" ? op_kind::write : op_kind::reset;
        if (request.op.kind == op_kind::write) {
            const auto value = msg.FindMember("value");
            if (value == msg.MemberEnd())
                return fail(error_result(400, dh_error(-22, "Missing value")));
            request.op.value = std::make_shared<dh_json_document>();
            request.op.value->CopyFrom(value->value, request.op.value->GetAllocator());
        }
    } else {
        return fail(error_result(400, dh_error(-22, "Unknown op: " + op)));
    }
    request.kind = ws_kind::node;
    return request;
}

bool strings_are_unicode(const rapidjson::Value& value) {
    // The writer's own check, on a writer that keeps nothing.
    discard_stream sink;
    rapidjson::Writer<discard_stream, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteValidateEncodingFlag>
        writer(sink);
    return value.Accept(writer);
}

bool split_target(std::string_view target, std::string& path, std::string& query) {
    const auto url = urls::parse_origin_form(urls::string_view(target.data(), target.size()));
    if (!url) return false;
    path = url->path();
    const auto encoded = url->encoded_query();
    query.assign(encoded.data(), encoded.size());
    return true;
}

std::vector<std::string> query_values(std::string_view query, std::string_view key) {
    std::vector<std::string> out;
    const urls::string_view text(query.data(), query.size());
    if (!urls::parse_query(text)) return out;
    urls::encoding_opts options;
    options.space_as_plus = true;
    for (const auto& param : urls::params_view(text, options)) {
        if (param.key != key) continue;
        out.push_back(param.has_value ? param.value : std::string());
    }
    return out;
}

url_path parse_node_path(std::string_view rest) {
    if (rest.empty()) return {std::string(), true};
    // One trailing '/' makes a prefix; "a//" stays invalid.
    if (rest.back() == '/') {
        rest.remove_suffix(1);
        return {rest.empty() ? std::string("/") : std::string(rest), true};
    }
    return {std::string(rest), false};
}

std::optional<api_result> check_origin(const http_request& req, bool tcp) {
    // With two Host or two Origin headers, which one a proxy, a cache or this
    // server believes differs: no such request is served.
    if (req.count(http::field::host) > 1 || req.count(http::field::origin) > 1)
        return error_result(400, dh_error(-22, "More than one Host or Origin header"));
    const auto host = header(req, http::field::host);
    const auto origin = header(req, http::field::origin);
    if (!host) {
        if (tcp && req.version() >= 11)
            return error_result(400, dh_error(-22, "HTTP/1.1 request without Host"));
    } else if (tcp || !host->empty()) {
        // Over the Unix socket too: an operator's tunnel may end on it, and a
        // page that rebinds its name to the tunnel's port sends its own name.
        const auto name = host_name(*host);
        if (!name || !(*name == "127.0.0.1" || boost::beast::iequals(*name, "localhost") ||
                       *name == "[::1]"))
            return error_result(421, dh_error(-13, "Host not served: " + std::string(*host) +
                                                       " (use 127.0.0.1, localhost or [::1])"));
    }
    if (origin) {
        const std::string_view scheme = "http://";
        const bool same = host && origin->size() == scheme.size() + host->size() &&
                          boost::beast::iequals(origin->substr(0, scheme.size()), scheme) &&
                          boost::beast::iequals(origin->substr(scheme.size()), *host);
        if (!same)
            return error_result(
                403, dh_error(-13, "Cross-origin request refused: Origin " + std::string(*origin)));
    }
    // A browser names no Origin on a GET it sends without CORS (fetch in
    // no-cors mode, an image, a script, a frame), but it tells where the
    // request comes from: such a page cannot read the answer, yet each of its
    // reads would still take the device's line. Only the user's own
    // navigation (a link, a bookmark) is served from another site.
    if (const auto site = header(req, http::field::sec_fetch_site);
        site && *site != "same-origin" && *site != "none") {
        const bool navigation =
            header(req, http::field::sec_fetch_mode) == "navigate" &&
            header(req, http::field::sec_fetch_dest) == "document" &&
            (req.method() == http::verb::get || req.method() == http::verb::head);
        if (!navigation)
            return error_result(403, dh_error(-13, "Cross-site request refused: Sec-Fetch-Site " +
                                                       std::string(*site)));
    }
    return std::nullopt;
}

}  // namespace dh_api_server
