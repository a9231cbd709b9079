#include "common/dh_json.hh"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <string_view>

namespace {

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        unsigned int lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80)
            len = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c == 0xE0)
            len = 3, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
            len = 3;
        else if (c == 0xED)
            len = 3, hi = 0x9F;
        else if (c == 0xF0)
            len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3)
            len = 4;
        else if (c == 0xF4)
            len = 4, hi = 0x8F;
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            const unsigned char b = p[i + k];
            ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

dh_json_value sanitised_copy(const dh_json_value& v, dh_json_allocator& alloc) {
    if (v.IsDouble() && !std::isfinite(v.GetDouble())) return dh_json_value();
    if (v.IsString()) {
        const std::string s = valid_utf8({v.GetString(), v.GetStringLength()});
        return dh_json_value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
    }
    if (v.IsArray()) {
        dh_json_value out(rapidjson::kArrayType);
        for (const auto& e : v.GetArray()) out.PushBack(sanitised_copy(e, alloc), alloc);
        return out;
    }
    if (v.IsObject()) {
        dh_json_value out(rapidjson::kObjectType);
        for (const auto& m : v.GetObject())
            out.AddMember(sanitised_copy(m.name, alloc), sanitised_copy(m.value, alloc), alloc);
        return out;
    }
    return dh_json_value(v, alloc);
}

}  // namespace

std::string dh_json_to_string(const dh_json_value& value) {
    // Texts can carry bytes from outside (a module's answer in an error
    // message) and numbers can be NaN or infinite; the writer refuses both and
    // the value is then written again with such bytes replaced and such
    // numbers as null, so clients always get valid JSON.
    using writer_t =
        rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                          rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;
    rapidjson::StringBuffer buffer;
    writer_t writer(buffer);
    if (!value.Accept(writer)) {
        dh_json_document clean;
        const dh_json_value copy = sanitised_copy(value, clean.GetAllocator());
        buffer.Clear();
        writer_t again(buffer);
        copy.Accept(again);
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}
