// A JSON value through from_json for every value type the nodes hold, and
// to_json of what it produced: a conversion either succeeds or throws
// json_value_conversion_error (nothing else), and a converted value comes
// back as the same JSON (numbers as the same number, NaN and infinity as
// null).
#include "api-server/router.hh"
#include "framework/json_conversion.hh"
#include "fuzz/support/fuzz_checks.hh"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using dh::api::from_json;
using dh::api::json_value_conversion_error;
using dh::api::to_json;

std::string text_of(const rapidjson::Value& v) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    v.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Converts `v` to T and back; `same` says whether the result equals `v`.
template <typename T, typename Same>
void round_trip(const rapidjson::Value& v, Same same) {
    T value{};
    try {
        value = from_json<T>(v);
    } catch (const json_value_conversion_error& e) {
        if (e.expected == nullptr || e.actual == nullptr)
            dh_fuzz::fail("a conversion error without its texts", text_of(v));
        return;
    }
    rapidjson::MemoryPoolAllocator<> alloc;
    const rapidjson::Value back = to_json(value, alloc);
    dh_fuzz::check_json(text_of(back));
    if (!same(v, back, value))
        dh_fuzz::fail("round trip changed the value", text_of(v) + " -> " + text_of(back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(reinterpret_cast<const char*>(data), size);
    // What the server refuses never reaches a node.
    if (doc.HasParseError() || !dh_api_server::strings_are_unicode(doc)) return 0;
    const rapidjson::Value& v = doc;

    round_trip<bool>(v, [](const auto& in, const auto& out, bool) { return in == out; });
    round_trip<unsigned int>(v, [](const auto& in, const auto& out, unsigned int) {
        return out.IsUint() && in.GetUint() == out.GetUint();
    });
    round_trip<double>(v, [](const auto& in, const auto& out, double d) {
        if (!std::isfinite(d)) return out.IsNull();
        return out.IsNumber() && out.GetDouble() == d && in.GetDouble() == d;
    });
    round_trip<float>(v, [](const auto&, const auto& out, float f) {
        // Narrowed: the number that comes back is the float's.
        if (!std::isfinite(f)) return out.IsNull();
        return out.IsNumber() && out.GetDouble() == static_cast<double>(f);
    });
    round_trip<std::string>(v, [](const auto& in, const auto& out, const std::string& s) {
        // A string keeps its characters; any other value its compact text.
        if (in.IsString())
            return out.IsString() && std::string(out.GetString(), out.GetStringLength()) == s;
        return out.IsString() && s == text_of(in);
    });
    return 0;
}
