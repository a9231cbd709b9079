/*
 * Answers API operations against the node database and turns their failures into JSON error
 * objects with a status. An operation first goes through resolve(), which fills in its nodes or
 * gives a 404; execute() then relies on those nodes and dispatches on the kind. Exceptions become
 * error objects in one place, current_error_object(), which a listing also uses for each failing
 * node so that the others are still answered. http_body() and ws_answer() wrap the finished text
 * for the two transports by joining strings.
 */
#include "api-server/api_ops.hh"

#include "api-server/metrics.hh"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

using dh::api::dh_error;

namespace dh_api_server {

namespace {

// Copies the text into the allocator's memory, so the value stays valid after `s` is gone.
dh_json_value string_value(std::string_view s, dh_json_allocator& alloc) {
    return dh_json_value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
}

// The error object of the exception being handled, and its status.
unsigned int current_error_object(dh_json_allocator& alloc, dh_json_value& out) {
    // Rethrowing lets one function sort exceptions by type. It needs one in flight: a bare throw
    // outside a handler ends the process.
    try {
        throw;
    } catch (const dh::api::json_value_conversion_error& e) {
        const std::string message =
            std::string("Invalid value type: expected ") + e.expected + ", got " + e.actual;
        out = dh::api::error_info(dh_error(-22, message), alloc);
        // StringRef stores the pointer and copies nothing, so the texts behind `expected` and
        // `actual` must outlive `out`, which is serialized after this handler has ended.
        out.AddMember("expected", dh_json_value(rapidjson::StringRef(e.expected)), alloc);
        out.AddMember("actual", dh_json_value(rapidjson::StringRef(e.actual)), alloc);
        return 400;
    } catch (const std::system_error& e) {
        // A device file's failure: the negated errno, as every other code of
        // the API, under the same status rule.
        dh_error error = dh::api::to_dh_error();
        // In these two categories the value is an errno: EIO (5) becomes -5 and so status 503. An
        // error of another category keeps the code to_dh_error() gave it.
        if (e.code().category() == std::generic_category() ||
            e.code().category() == std::system_category())
            error.code = -std::abs(e.code().value());
        out = dh::api::error_info(error, alloc);
        return status_for_code(error.code);
    } catch (...) {
        const dh_error error = dh::api::to_dh_error();
        out = dh::api::error_info(error, alloc);
        return status_for_code(error.code);
    }
}

// The code of an error object; -1 when it has none.
int code_of(const dh_json_value& error) {
    const auto code = error.FindMember("code");
    return code != error.MemberEnd() && code->value.IsInt() ? code->value.GetInt() : -1;
}

// Each entry's `json` goes in as it stands and must already be valid JSON text; the run id is
// quoted but not escaped. With since = 40 and entries 41 to 43, `next` is 43; with no entries it
// stays 40.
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
    // Entries after `since` that left the history: the reader missed changes
    // (a gap, not quiet) and must read the values anew.
    const bool lost = op.since < db.evicted_through();
    // With since = 40 and entries evicted through 42, the reader missed 41 and 42 and `lost` is
    // true. Evicted through 40 is no loss: the reader is already past it.
    json += "],\"next\":" + std::to_string(next) + ",\"lost\":" + (lost ? "true" : "false") +
            ",\"run\":\"" + db.run_id() + "\"}";
    return json;
}

// Lets exceptions out; execute() turns them into results. The kinds that use op.nodes.front() need
// a node there, which resolve() has put in when it reports no error. `doc` only lends its
// allocator, so each case serializes its values before returning.
api_result run(const dh_db& db, const server_identity& identity, node_op& op,
               node_readings* readings) {
    dh_json_document doc;
    auto& alloc = doc.GetAllocator();
    switch (op.kind) {
        case op_kind::health: {
            dh_json_value out(rapidjson::kObjectType);
            out.AddMember("status", "up", alloc);
            out.AddMember("handler", string_value(identity.handler, alloc), alloc);
            out.AddMember("version", string_value(identity.version, alloc), alloc);
            out.AddMember("run", string_value(db.run_id(), alloc), alloc);
            return {200, dh_json_to_string(out)};
        }
        case op_kind::history:
            return {200, history_answer(db, op)};
        case op_kind::get: {
            const auto& node = op.nodes.front();
            dh_json_value out(rapidjson::kObjectType);
            node->get(op.path, alloc, out);
            if (const auto value = out.FindMember(op.path.c_str());
                readings != nullptr && value != out.MemberEnd())
                readings->read(node, op.path, value->value);
            return {200, dh_json_to_string(out)};
        }
        case op_kind::write: {
            auto& node = op.nodes.front();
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
                // RapidJSON moves `info` into `out` and leaves it null. The path is copied, as the
                // string ends with this iteration.
                out.AddMember(string_value(path, alloc), info, alloc);
            }
            return {200, dh_json_to_string(out)};
        }
        // A listing answers 200 even when nodes fail: their error objects are collected by path
        // beside the values that could be read.
        case op_kind::list: {
            dh_json_value values(rapidjson::kObjectType);
            dh_json_value errors(rapidjson::kObjectType);
            // Lines this listing has tried while they did not answer, or that
            // failed in it: their other nodes answer -5 at once.
            std::vector<std::weak_ptr<const void>> tried;
            // Two weak pointers of which neither precedes the other share an owner; this holds
            // even after the owner has gone. Empty ones compare as equal to each other, so expired
            // lanes must stay out of `tried`.
            const auto same_lane = [](const std::weak_ptr<const void>& a,
                                      const std::weak_ptr<const void>& b) {
                return !a.owner_before(b) && !b.owner_before(a);
            };
            const auto was_tried = [&](const std::weak_ptr<const void>& lane) {
                return std::any_of(tried.begin(), tried.end(),
                                   [&](const auto& t) { return same_lane(t, lane); });
            };
            for (auto& node : op.nodes) {
                const std::string path = node->get_path(0);
                const auto& lane = node->owner_identity();
                const bool down = op.line_answering && node->accesses_owner() && !lane.expired() &&
                                  !op.line_answering(lane);
                dh_json_value one(rapidjson::kObjectType);
                try {
                    if (down) {
                        // Of three nodes on one silent line, the first is still read and may wait
                        // for the give-up; the other two fail here without asking the device. The
                        // lane is recorded before the read, so it counts as tried whatever comes
                        // of it.
                        if (was_tried(lane)) throw line_not_answering_error(path);
                        tried.push_back(lane);
                    }
                    node->get(path, alloc, one);
                } catch (...) {
                    dh_json_value error;
                    current_error_object(alloc, error);
                    // A node that cannot be read at all (a command) is no
                    // error of the listing.
                    const int error_code = code_of(error);
                    // The line stopped answering during this listing. Recording it now makes the
                    // lane's next node fail at once instead of getting the one attempt above.
                    if (error_code == -5 && !lane.expired() && op.line_answering &&
                        !op.line_answering(lane) && !was_tried(lane))
                        tried.push_back(lane);
                    // Comes before the skip below, so `readings` also hears of nodes that cannot
                    // be read, with the code to tell them apart.
                    if (readings != nullptr) readings->read_failed(node, path, error_code);
                    if (error_code == dh::api::operation_not_supported_code) continue;
                    errors.AddMember(string_value(path, alloc), error, alloc);
                    continue;
                }
                for (auto& m : one.GetObject()) {
                    // Must come before AddMember, which moves the name and value out of `one` and
                    // leaves nulls behind.
                    if (readings != nullptr) readings->read(node, path, m.value);
                    values.AddMember(m.name, m.value, alloc);
                }
            }
            dh_json_value out(rapidjson::kObjectType);
            out.AddMember("values", values, alloc);
            out.AddMember("errors", errors, alloc);
            return {200, dh_json_to_string(out)};
        }
    }
    // Each enumerator returns above; only a value outside the enumeration gets here.
    throw dh_error(-22, "Unknown operation");
}

}  // namespace

dh_error line_not_answering_error(const std::string& path) {
    return dh_error(-5, "The device of " + path +
                            " is not answering: its line gave up and has not answered since; "
                            "one request at a time tries it again");
}

unsigned int status_for_code(int code) noexcept {
    switch (code) {
        case dh::api::operation_not_supported_code:
            return 405;
        // The same code has two statuses: not_found() sets 404 itself when the lookup fails, while
        // 410 is for a node that was found and then reported -2.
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
    return {.status = status,
            .json = dh_json_to_string(dh::api::error_info(error, doc.GetAllocator())),
            .code = error.code};
}

api_result not_found(const std::string& message) {
    return error_result(404, dh_error(-2, message));
}

api_result current_exception_result() {
    dh_json_document doc;
    dh_json_value error;
    const unsigned int status = current_error_object(doc.GetAllocator(), error);
    return {.status = status, .json = dh_json_to_string(error), .code = code_of(error)};
}

std::string http_body(const api_result& result) {
    if (result.ok()) return result.json;
    return "{\"error\":" + result.json + "}";
}

// `id_json` goes in as it stands, so a text id must bring its own quotes. An id of 7 with the
// result {} gives {"id":7,"result":{}}.
std::string ws_answer(const std::string& id_json, const api_result& result) {
    return "{\"id\":" + id_json + (result.ok() ? ",\"result\":" : ",\"error\":") + result.json +
           "}";
}

std::optional<api_result> resolve(const dh_db& db, node_op& op) {
    op.nodes.clear();
    switch (op.kind) {
        case op_kind::health:
        case op_kind::history:
            return std::nullopt;
        case op_kind::list:
        case op_kind::info_list:
            // An empty prefix skips the check. A valid prefix with nothing under it is no error:
            // `nodes` stays empty and the listing answers 200.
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

bool needs_worker(const node_op& op) {
    // A description is the node's own: no device is asked, so it is answered
    // at once even while a line does not answer.
    if (op.kind == op_kind::info || op.kind == op_kind::info_list) return false;
    for (const auto& node : op.nodes)
        if (node->accesses_owner()) return true;
    return false;
}

// Falls back to the first node when none calls into its owner. Gives null when there are no nodes,
// as for health and history, so the caller must check.
std::shared_ptr<dh_db_leaf_node> lane_node(const node_op& op) {
    for (const auto& node : op.nodes)
        if (node->accesses_owner()) return node;
    return op.nodes.empty() ? nullptr : op.nodes.front();
}

api_result execute(const dh_db& db, const server_identity& identity, node_op& op,
                   node_readings* readings) {
    api_result result;
    try {
        result = run(db, identity, op, readings);
    } catch (...) {
        result = current_exception_result();
    }
    return result;
}

// With run "ab", newest 50 and evicted through 10, "ab-42" gives 42 and "ab-10" gives 10, as 11
// and later are still held; "ab-9" and "ab-51" give nothing. The id is split at its first dash, so
// a run id containing one would not match.
std::optional<std::uint64_t> parse_event_id(std::string_view id, std::string_view run,
                                            std::uint64_t newest, std::uint64_t evicted_through) {
    const auto dash = id.find('-');
    if (dash == std::string_view::npos || id.substr(0, dash) != run) return std::nullopt;
    const auto seq = parse_uint(id.substr(dash + 1));
    if (!seq || *seq > newest || *seq < evicted_through) return std::nullopt;
    return seq;
}

// from_chars accepts no leading space or sign and reports a number beyond 64 bits as an error. The
// check of `end` refuses trailing text: "12a" stops after 12 and gives nothing.
std::optional<std::uint64_t> parse_uint(std::string_view text) {
    std::uint64_t v = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace dh_api_server
