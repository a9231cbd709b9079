#include "fuzz/support/fuzz_checks.hh"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dh_fuzz {

using dh_api_server::api_result;

bool known_status(unsigned int status) {
    switch (status) {
        case 200:
        case 304:  // a console file the client has
        case 400:
        case 403:
        case 404:
        case 405:
        case 410:
        case 413:
        case 421:
        case 426:
        case 431:
        case 500:
        case 503:
            return true;
        default:
            return false;
    }
}

namespace {

rapidjson::Document parse(std::string_view text) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    if (doc.HasParseError())
        fail(std::string("invalid JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()) +
                 " at offset " + std::to_string(doc.GetErrorOffset()),
             text);
    return doc;
}

void check_error_object(const rapidjson::Value& error, unsigned int status, std::string_view text) {
    if (!error.IsObject()) fail("error is not an object", text);
    const auto code = error.FindMember("code");
    const auto message = error.FindMember("message");
    if (code == error.MemberEnd() || !code->value.IsInt()) fail("error without an int code", text);
    if (message == error.MemberEnd() || !message->value.IsString())
        fail("error without a message", text);
    // A node's error answers with the status of its code; the server's own
    // refusals (404 with -2, 403/421 with -13, ...) have fixed ones.
    const int c = code->value.GetInt();
    const unsigned int expected = dh_api_server::status_for_code(c);
    const bool fixed = status == 404 || status == 403 || status == 421 || status == 426 ||
                       status == 413 || status == 431 || (status == 400 && c == -22);
    if (!fixed && expected != status)
        fail("status " + std::to_string(status) + " does not match code " + std::to_string(c),
             text);
}

}  // namespace

void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "invariant broken: %.*s\n  in: %.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void check_json(std::string_view text) {
    parse(text);
}

void check_http_answer(const api_result& result) {
    check_http_body(result.status, dh_api_server::http_body(result));
}

void check_http_body(unsigned int status, std::string_view body) {
    if (!known_status(status)) fail("status not in the table: " + std::to_string(status), body);
    const auto doc = parse(body);
    if (status == 200) {
        if (!doc.IsObject()) fail("a success answer that is not an object", body);
        return;
    }
    if (!doc.IsObject() || doc.MemberCount() != 1 || !doc.HasMember("error"))
        fail("an error answer that is not {\"error\": ...}", body);
    check_error_object(doc["error"], status, body);
}

void check_ws_answer(std::string_view id_json, const api_result& result) {
    if (!known_status(result.status))
        fail("status not in the table: " + std::to_string(result.status), result.json);
    const std::string text = dh_api_server::ws_answer(std::string(id_json), result);
    const auto doc = parse(text);
    if (!doc.IsObject() || doc.MemberCount() != 2 || !doc.HasMember("id"))
        fail("an answer that is not {\"id\", \"result\" or \"error\"}", text);
    if (result.ok()) {
        if (!doc.HasMember("result")) fail("a success answer without result", text);
        return;
    }
    if (!doc.HasMember("error")) fail("an error answer without error", text);
    check_error_object(doc["error"], result.status, text);
}

}  // namespace dh_fuzz
