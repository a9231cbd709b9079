// The invariants the API fuzz targets check on every answer. A broken one
// prints what was wrong and aborts, which libFuzzer reports as a crash with
// the input that caused it.
#pragma once

#include "api-server/api_ops.hh"

#include <string_view>

namespace dh_fuzz {

// Prints `what` and `detail` and aborts.
[[noreturn]] void fail(std::string_view what, std::string_view detail);

// The statuses of the API's table (304 for a console file the client has),
// and those of the connection's own refusals (403, 421, 426).
bool known_status(unsigned int status);

// `text` is one complete, valid UTF-8 JSON value and nothing else.
void check_json(std::string_view text);

// An answer as the client gets it: a status from the API's table, its body
// valid JSON; an error body is {"error": {"code": int, "message": string}}
// and its code matches its status.
void check_http_answer(const dh_api_server::api_result& result);
// The same for an answer's status and body as written on the connection.
void check_http_body(unsigned int status, std::string_view body);

// A WebSocket answer: {"id": ..., "result": ...} or {"id": ..., "error":
// {"code", "message"}}, with a status from the table.
void check_ws_answer(std::string_view id_json, const dh_api_server::api_result& result);

}  // namespace dh_fuzz
