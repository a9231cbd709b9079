// The operations of the API, independent of the transport: parsing of
// targets, queries and WebSocket requests into operations, their execution on
// the node database, and the mapping of node errors to status codes and error
// objects.
//
// Threading: execute() runs on a network thread or on a worker thread (see
// needs_worker()); the functions keep no state of their own.
#pragma once

#include "platform/dh_api/dh_db.hh"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dh_api_server {

// What an operation answers: the HTTP status and, on success, the result's
// JSON text, or on failure the error object {"code", "message", ...} and its
// code (0 on success).
struct api_result {
    unsigned int status = 200;
    std::string json;
    const char* content_type = "application/json";
    int code = 0;
    bool ok() const noexcept { return status == 200; }
};

// Status of a node error: 405 for -95, 410 for -2, 400 for -22 and -61,
// 503 for -5, 500 otherwise.
unsigned int status_for_code(int code) noexcept;
api_result error_result(unsigned int status, const dh::api::dh_error& error);
// 404 with code -2.
api_result not_found(const std::string& message);
// The result for the exception being handled; call only inside a catch
// block. A json_value_conversion_error gives 400, -22 and the members
// "expected" and "actual".
api_result current_exception_result();

// HTTP body: the result, or {"error": error object}.
std::string http_body(const api_result& result);
// WebSocket answer: {"id": id, "result": R} or {"id": id, "error": {...}};
// id_json is the id's JSON text.
std::string ws_answer(const std::string& id_json, const api_result& result);

enum class op_kind { get, list, write, reset, info, info_list, history, health };

// True for the kinds that only read one node (their runs may be joined).
inline bool is_single_read(op_kind kind) noexcept {
    return kind == op_kind::get;
}

struct node_op {
    op_kind kind = op_kind::get;
    std::string path;  // node path, or prefix without trailing '/' (list kinds, history)
    std::shared_ptr<dh_json_document> value;  // write
    std::uint64_t since = 0;                  // history
    // Filled by resolve(): the node, or every node under the prefix.
    std::vector<std::shared_ptr<dh_db_leaf_node>> nodes;
    // For listings: false while the line of a lane (a node's owner identity)
    // is known not to answer. A listing then tries such a line once, and
    // answers its other nodes -5 at once instead of a give-up each.
    std::function<bool(const std::weak_ptr<const void>&)> line_answering;
};

// The error of a node whose line gave up and has not answered since.
dh::api::dh_error line_not_answering_error(const std::string& path);

// Looks the operation's nodes up. An error result (404) for an unknown node
// or an invalid path or prefix.
std::optional<api_result> resolve(const dh_db& db, node_op& op);
// True when the operation may call into the owner of a resolved node (any
// but a description): it must then run in the owner's lane.
bool needs_worker(const node_op& op);
// The first resolved node that may call into its owner: its owner's lane
// runs the operation.
std::shared_ptr<dh_db_leaf_node> lane_node(const node_op& op);
class node_readings;
// What /v1/health says of the server: the handler's name (its socket's file
// name) and the daemon's version (dh_api_limits::version).
struct server_identity {
    std::string handler;
    std::string version;
};
// Runs a resolved operation. Never throws. What clients read from
// read-through nodes is noted in `readings` when given (the metrics page
// shows it): the values a read or a listing gave, and the nodes a listing
// failed to read. A single read's failure is not noted here: the server
// counts it for each client it answers (server_context::dispatch), joined
// or refused reads among them.
api_result execute(const dh_db& db, const server_identity& identity, node_op& op,
                   node_readings* readings = nullptr);

// A Last-Event-ID "RUN-SEQ": the number when RUN is `run` and SEQ a number
// no greater than `newest` and no less than `evicted_through` (everything
// after it is still in the history); nothing otherwise (a new subscription).
std::optional<std::uint64_t> parse_event_id(std::string_view id, std::string_view run,
                                            std::uint64_t newest, std::uint64_t evicted_through);

// Decimal unsigned integer; nothing for anything else.
std::optional<std::uint64_t> parse_uint(std::string_view text);

}  // namespace dh_api_server
