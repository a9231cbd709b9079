/*
 * Turns API requests on device nodes into a status and a JSON text, which http_body or ws_answer
 * then wraps for its transport. A request's target is split and decoded, resolve looks up the
 * nodes it concerns and stores them in the operation, and execute carries it out. resolve must
 * have succeeded first, since the single-node operations take the front of that list unchecked.
 * Failures travel as exceptions up to execute, which makes them error answers. Separate checks
 * cover the Host and Origin headers and the event ids a client hands back.
 */
#include "platform/dh_api/server/api_ops.hh"

#include "platform/dh_api/server/metrics.hh"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>

using dh::api::dh_error;

namespace dh_api_server {

namespace {

// Copies the bytes into alloc, so s may go away before the document does.
dh_json_value string_value(std::string_view s, dh_json_allocator& alloc) {
    return dh_json_value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
}

// The error object of the exception being handled, and its status.
unsigned int current_error_object(dh_json_allocator& alloc, dh_json_value& out) {
    // Rethrows to sort the exception by type, so this may only be called while one is being
    // handled; otherwise the bare throw ends the process.
    try {
        throw;
    } catch (const dh::api::json_value_conversion_error& e) {
        const std::string message =
            std::string("Invalid value type: expected ") + e.expected + ", got " + e.actual;
        out = dh::api::error_info(dh_error(-22, message), alloc);
        // StringRef stores only a pointer: both type names have to outlive out.
        out.AddMember("expected", dh_json_value(rapidjson::StringRef(e.expected)), alloc);
        out.AddMember("actual", dh_json_value(rapidjson::StringRef(e.actual)), alloc);
        return 400;
    } catch (...) {
        const dh_error error = dh::api::to_dh_error();
        out = dh::api::error_info(error, alloc);
        return status_for_code(error.code);
    }
}

// Entries are pasted in as they are, so each must already be valid JSON. With since 7, entries 8
// and 9 give "next":9; no entries give "next":7, and the client asks again from the same place.
std::string history_answer(const dh_db& db, const node_op& op) {
    const auto entries = db.history_since(op.since, op.path);
    std::string json = "{\"entries\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) json += ',';
        json += entries[i].json;
    }
    // The next call continues after the last entry returned; entries that are
    // still on their way into the history are not skipped.
    const std::uint64_t next = entries.empty() ? op.since : entries.back().seq;
    json += "],\"next\":" + std::to_string(next) + ",\"run\":\"" + db.run_id() + "\"}";
    return json;
}

// Does the work of one resolved operation; whatever goes wrong is thrown, for execute to turn into
// an answer.
api_result run(const dh_db& db, const std::string& handler_name, node_op& op) {
    dh_json_document doc;
    auto& alloc = doc.GetAllocator();
    switch (op.kind) {
        case op_kind::health: {
            dh_json_value out(rapidjson::kObjectType);
            out.AddMember("status", "up", alloc);
            out.AddMember("handler", string_value(handler_name, alloc), alloc);
            out.AddMember("run", string_value(db.run_id(), alloc), alloc);
            return {200, dh_json_to_string(out)};
        }
        case op_kind::history:
            return {200, history_answer(db, op)};
        case op_kind::get: {
            const auto& node = op.nodes.front();
            dh_json_value out(rapidjson::kObjectType);
            try {
                node->get(op.path, alloc, out);
            } catch (...) {
                // Records the failure and passes the exception on, so the client still gets the
                // error.
                node_readings::instance().read_failed(node, op.path, dh::api::to_dh_error().code);
                throw;
            }
            if (const auto value = out.FindMember(op.path.c_str()); value != out.MemberEnd())
                node_readings::instance().read(node, op.path, value->value);
            return {200, dh_json_to_string(out)};
        }
        case op_kind::write: {
            auto& node = op.nodes.front();
            // Checked before the node is touched, so a write without a value changes nothing.
            if (!op.value) throw dh_error(-22, "Missing value");
            if (node->write_returns_response()) {
                dh_json_value out(rapidjson::kObjectType);
                node->run(op.path, *op.value, alloc, out);
                return {200, dh_json_to_string(out)};
            }
            node->set(op.path, *op.value);
            return {200, "{}"};
        }
        case op_kind::reset:
            op.nodes.front()->reset();
            return {200, "{}"};
        case op_kind::info:
            return {200, dh_json_to_string(op.nodes.front()->get_info(alloc))};
        case op_kind::info_list: {
            dh_json_value out(rapidjson::kObjectType);
            for (auto& node : op.nodes) {
                const std::string path = node->get_path(0);
                dh_json_value info = node->get_info(alloc);
                out.AddMember(string_value(path, alloc), info, alloc);
            }
            return {200, dh_json_to_string(out)};
        }
        // One unreadable node does not fail the listing: the answer is 200 with the readings under
        // "values" and each failure under "errors", by path.
        case op_kind::list: {
            dh_json_value values(rapidjson::kObjectType);
            dh_json_value errors(rapidjson::kObjectType);
            for (auto& node : op.nodes) {
                const std::string path = node->get_path(0);
                dh_json_value one(rapidjson::kObjectType);
                try {
                    node->get(path, alloc, one);
                } catch (...) {
                    dh_json_value error;
                    current_error_object(alloc, error);
                    // A node that cannot be read at all (a command) is no
                    // error of the listing.
                    const auto code = error.FindMember("code");
                    // An error object without a code counts as -1, which keeps it among the errors
                    // reported.
                    const int error_code = code != error.MemberEnd() ? code->value.GetInt() : -1;
                    node_readings::instance().read_failed(node, path, error_code);
                    if (error_code == dh::api::operation_not_supported_code) continue;
                    errors.AddMember(string_value(path, alloc), error, alloc);
                    continue;
                }
                for (auto& m : one.GetObject()) {
                    // Recorded before the value is added below: AddMember moves name and value out
                    // of one and leaves nulls behind.
                    node_readings::instance().read(node, path, m.value);
                    values.AddMember(m.name, m.value, alloc);
                }
            }
            dh_json_value out(rapidjson::kObjectType);
            out.AddMember("values", values, alloc);
            out.AddMember("errors", errors, alloc);
            return {200, dh_json_to_string(out)};
        }
    }
    throw dh_error(-22, "Unknown operation");
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes URL encoding: "a%2Fb" becomes "a/b" (2 * 16 + 15 = 47, the slash). A '%' without two hex
// digits after it gives false, and out then holds only the part decoded so far. plus_is_space is
// for query strings; in a path '+' stands for itself.
bool percent_decode(std::string_view in, std::string& out, bool plus_is_space) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            if (i + 2 >= in.size()) return false;
            const int hi = hex_digit(in[i + 1]);
            const int lo = hex_digit(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

}  // namespace

// A -2 thrown by an operation becomes 410 here, whereas not_found pairs the same code with 404 for
// a path that resolve could not match.
unsigned int status_for_code(int code) noexcept {
    switch (code) {
        case dh::api::operation_not_supported_code:
            return 405;
        case -2:
            return 410;
        case -22:
        case -61:
            return 400;
        case -5:
            return 503;
        default:
            return 500;
    }
}

api_result error_result(unsigned int status, const dh_error& error) {
    dh_json_document doc;
    return {status, dh_json_to_string(dh::api::error_info(error, doc.GetAllocator()))};
}

api_result not_found(const std::string& message) {
    return error_result(404, dh_error(-2, message));
}

// Only for use inside a catch block, as current_error_object rethrows.
api_result current_exception_result() {
    dh_json_document doc;
    dh_json_value error;
    const unsigned int status = current_error_object(doc.GetAllocator(), error);
    return {status, dh_json_to_string(error)};
}

// An error's JSON is the bare error object, so it gets its "error" member here; a success is sent
// as it is.
std::string http_body(const api_result& result) {
    if (result.ok()) return result.json;
    return "{\"error\":" + result.json + "}";
}

// id_json is inserted unquoted and must be JSON already: 7 with the result {} gives
// {"id":7,"result":{}}.
std::string ws_answer(const std::string& id_json, const api_result& result) {
    return "{\"id\":" + id_json + (result.ok() ? ",\"result\":" : ",\"error\":") + result.json +
           "}";
}

// Returns nothing when the operation may go on, or the 404 to send instead. The list is cleared
// first, so resolving an operation again does not add to its earlier nodes. The shared pointers
// kept in it hold the nodes until the operation is done with them.
std::optional<api_result> resolve(const dh_db& db, node_op& op) {
    op.nodes.clear();
    switch (op.kind) {
        case op_kind::health:
        case op_kind::history:
            return std::nullopt;
        case op_kind::list:
        case op_kind::info_list:
            // The empty prefix skips the path check; it is what parse_node_path gives for an empty
            // rest.
            if (!op.path.empty() && !dh_db::valid_path(op.path))
                return not_found("No such node prefix: " + op.path);
            op.nodes = db.list_nodes(op.path);
            // A prefix lists what lies under it, not a node of that name.
            std::erase_if(op.nodes,
                          [&op](const auto& node) { return node->get_path(0) == op.path; });
            return std::nullopt;
        case op_kind::get:
        case op_kind::write:
        case op_kind::reset:
        case op_kind::info:
            // A malformed path and an unknown one get the same answer.
            if (dh_db::valid_path(op.path)) {
                if (auto node = db.find_node(op.path)) {
                    op.nodes.push_back(std::move(node));
                    return std::nullopt;
                }
            }
            return not_found("No such node: " + op.path);
    }
    return not_found("No such node: " + op.path);
}

// One node that accesses its owner is enough, so a listing with a single such node needs a worker
// as a whole. Health and history have no nodes and never do.
bool needs_worker(const node_op& op) {
    for (const auto& node : op.nodes)
        if (node->accesses_owner()) return true;
    return false;
}

// Picks by the same test as needs_worker: when that is true, this is the first node that made it
// so. Otherwise it is the first node, or null when there are none.
std::shared_ptr<dh_db_leaf_node> lane_node(const node_op& op) {
    for (const auto& node : op.nodes)
        if (node->accesses_owner()) return node;
    return op.nodes.empty() ? nullptr : op.nodes.front();
}

api_result execute(const dh_db& db, const std::string& handler_name, node_op& op) {
    api_result result;
    try {
        result = run(db, handler_name, op);
    } catch (...) {
        result = current_exception_result();
    }
    return result;
}

// Splits at the first '?' before decoding, so an encoded "%3F" stays part of the path. The query
// is left encoded for query_values; decoding it here would turn a "%26" inside a value into a
// separator. False means the path is badly encoded.
bool split_target(std::string_view target, std::string& path, std::string& query) {
    const auto q = target.find('?');
    query.assign(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
    return percent_decode(target.substr(0, q), path, false);
}

// Collects the values of a key that may be repeated, in order: for key "p", "p=a&q=1&p&p=b+c"
// gives "a", "" and "b c". Pairs with broken encoding are dropped without failing the rest.
std::vector<std::string> query_values(std::string_view query, std::string_view key) {
    std::vector<std::string> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        std::string name, value;
        if (!percent_decode(pair.substr(0, eq), name, true) || name != key) continue;
        if (eq != std::string_view::npos && percent_decode(pair.substr(eq + 1), value, true))
            out.push_back(std::move(value));
        else if (eq == std::string_view::npos)
            out.emplace_back();
    }
    return out;
}

// Tells a prefix from a single node: "a/b/" gives "a/b" as a prefix, "a/b" the node itself, and an
// empty rest the empty prefix.
url_path parse_node_path(std::string_view rest) {
    if (rest.empty()) return {std::string(), true};
    // One trailing '/' makes a prefix; "a//" stays invalid.
    if (rest.back() == '/') {
        rest.remove_suffix(1);
        // A lone "/" is kept, since stripping it would make it the empty prefix, which resolve
        // accepts without a path check.
        return {rest.empty() ? std::string("/") : std::string(rest), true};
    }
    return {std::string(rest), false};
}

namespace {

// Folds ASCII letters only, whatever the locale.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The name part of a Host header ("[::1]:80" -> "[::1]"); nothing when the
// port part is not a number.
std::optional<std::string_view> host_name(std::string_view host) {
    std::size_t end = 0;
    // An IPv6 address has colons of its own, so the name ends after the bracket, not at the first
    // colon.
    if (!host.empty() && host.front() == '[') {
        end = host.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        ++end;
    } else {
        // find gives npos when there is no port; min turns that into the whole length.
        end = std::min(host.find(':'), host.size());
    }
    // What follows the name must be ':' and one to five digits: "localhost:" and "[::1]x" are both
    // refused.
    if (end < host.size()) {
        if (host[end] != ':') return std::nullopt;
        const auto port = host.substr(end + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
    }
    return host.substr(0, end);
}

}  // namespace

// Returns nothing when the request may go on, or the refusal to send. The Host name is checked
// over TCP only, and only when the header is there; Origin is checked on every transport.
std::optional<api_result> check_origin(std::optional<std::string_view> host,
                                       std::optional<std::string_view> origin, bool tcp) {
    if (tcp && host) {
        const auto name = host_name(*host);
        if (!name || !(*name == "127.0.0.1" || iequal(*name, "localhost") || *name == "[::1]"))
            return error_result(421, dh_error(-13, "Host not served: " + std::string(*host) +
                                                       " (use 127.0.0.1, localhost or [::1])"));
    }
    if (origin) {
        const std::string_view scheme = "http://";
        const bool same = host && origin->size() == scheme.size() + host->size() &&
                          iequal(origin->substr(0, scheme.size()), scheme) &&
                          iequal(origin->substr(scheme.size()), *host);
        if (!same)
            return error_result(
                403, dh_error(-13, "Cross-origin request refused: Origin " + std::string(*origin)));
    }
    return std::nullopt;
}

// Reads an id of the form run-number. With run "ab12" and newest 40, "ab12-37" gives 37, while
// "ab12-41" or an id from another run gives nothing. The split is at the first dash, so a run id
// must not contain one.
std::optional<std::uint64_t> parse_event_id(std::string_view id, std::string_view run,
                                            std::uint64_t newest) {
    const auto dash = id.find('-');
    if (dash == std::string_view::npos || id.substr(0, dash) != run) return std::nullopt;
    const auto seq = parse_uint(id.substr(dash + 1));
    if (!seq || *seq > newest) return std::nullopt;
    return seq;
}

std::optional<std::uint64_t> parse_uint(std::string_view text) {
    std::uint64_t v = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so the end is compared too, or "12x"
    // would pass as 12. A number too large for 64 bits shows up in ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace dh_api_server
