// A WebSocket request message through its parser and the node operations
// against the fuzz tree. Every answer must be {"id", "result"|"error"} with
// valid JSON and a status from the API's table; the id is echoed as given.
#include "api-server/router.hh"
#include "fuzz/support/fuzz_checks.hh"
#include "fuzz/support/fuzz_tree.hh"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& tree = dh_fuzz::tree();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = dh_api_server::parse_ws_message(text);
    dh_fuzz::check_json(request.id);
    switch (request.kind) {
        case dh_api_server::ws_kind::answer:
            dh_fuzz::check_ws_answer(request.id, request.answer);
            return 0;
        case dh_api_server::ws_kind::subscribe:
        case dh_api_server::ws_kind::unsubscribe:
            return 0;
        case dh_api_server::ws_kind::node:
            break;
    }
    if (auto error = dh_api_server::resolve(tree.db, request.op)) {
        dh_fuzz::check_ws_answer(request.id, *error);
        return 0;
    }
    dh_fuzz::check_ws_answer(request.id, dh_api_server::execute(tree.db, {"fuzz", ""}, request.op));
    return 0;
}
