#include "api-server/console.hh"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>

#include <algorithm>
#include <cstdint>

namespace dh_api_server {

namespace http = boost::beast::http;
namespace zlib = boost::beast::zlib;
using boost::beast::iequals;

namespace {

std::string_view view(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

// Whether a q-value (RFC 9110, 12.4.2: "0" ["." 0*3DIGIT] / "1" ["." 0*3"0"])
// is above 0; nothing when it is malformed.
std::optional<bool> positive_weight(std::string_view q) {
    if (q.empty() || q.size() > 5 || (q.size() > 1 && q[1] != '.')) return std::nullopt;
    const std::string_view fraction = q.size() > 2 ? q.substr(2) : std::string_view();
    if (q[0] == '0') {
        if (fraction.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        return fraction.find_first_not_of('0') != std::string_view::npos;
    }
    if (q[0] == '1' && fraction.find_first_not_of('0') == std::string_view::npos) return true;
    return std::nullopt;
}

std::uint32_t le32(std::span<const unsigned char> bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

constexpr std::size_t trailer_size = 8;  // CRC-32, size modulo 2^32

}  // namespace

const console_asset* find_console_asset(std::string_view path) noexcept {
    const auto assets = console_assets();
    const auto it = std::find_if(assets.begin(), assets.end(),
                                 [path](const console_asset& a) { return a.path == path; });
    return it == assets.end() ? nullptr : &*it;
}

bool accepts_gzip(std::string_view accept_encoding) {
    std::optional<bool> gzip, any;
    for (const auto& element : http::ext_list(accept_encoding)) {
        std::optional<bool> weight = true;
        for (const auto& param : element.second)
            if (iequals(param.first, "q")) weight = positive_weight(view(param.second));
        if (!weight) continue;
        // The first mention of a coding counts.
        if (iequals(element.first, "gzip") || iequals(element.first, "x-gzip")) {
            if (!gzip) gzip = weight;
        } else if (element.first == "*") {
            if (!any) any = weight;
        }
    }
    if (gzip) return *gzip;
    return any.value_or(false);
}

bool etag_matches(std::string_view value, std::string_view etag) {
    constexpr std::string_view space = " \t";
    std::size_t at = 0;
    for (;;) {
        at = value.find_first_not_of(", \t", at);
        if (at == std::string_view::npos) return false;
        if (value[at] == '*') {
            // "*" stands alone: any current representation matches.
            return value.find_first_not_of(space, at + 1) == std::string_view::npos;
        }
        if (value.substr(at, 2) == "W/") at += 2;
        if (at >= value.size() || value[at] != '"') return false;
        const auto close = value.find('"', at + 1);
        if (close == std::string_view::npos) return false;
        if (value.substr(at, close + 1 - at) == etag) return true;
        at = value.find_first_not_of(space, close + 1);
        if (at == std::string_view::npos) return false;
        if (value[at] != ',') return false;
    }
}

std::optional<std::string> gunzip(std::span<const unsigned char> gzip, std::size_t expected_size) {
    // RFC 1952: ID1 ID2 CM FLG MTIME(4) XFL OS, then the optional fields FLG
    // names, in this order.
    constexpr unsigned fhcrc = 0x02, fextra = 0x04, fname = 0x08, fcomment = 0x10;
    constexpr unsigned reserved = 0xe0;
    constexpr std::size_t fixed_header = 10;
    if (gzip.size() < fixed_header + trailer_size || gzip[0] != 0x1f || gzip[1] != 0x8b ||
        gzip[2] != 8 || (gzip[3] & reserved) != 0)
        return std::nullopt;
    const unsigned flags = gzip[3];
    const std::size_t end = gzip.size() - trailer_size;
    std::size_t at = fixed_header;
    if ((flags & fextra) != 0) {
        if (end - at < 2) return std::nullopt;
        const std::size_t length = std::size_t{gzip[at]} | std::size_t{gzip[at + 1]} << 8;
        at += 2;
        if (end - at < length) return std::nullopt;
        at += length;
    }
    for (const unsigned field : {fname, fcomment}) {
        if ((flags & field) == 0) continue;
        const auto zero = std::find(gzip.begin() + static_cast<std::ptrdiff_t>(at),
                                    gzip.begin() + static_cast<std::ptrdiff_t>(end), 0);
        if (zero == gzip.begin() + static_cast<std::ptrdiff_t>(end)) return std::nullopt;
        at = static_cast<std::size_t>(zero - gzip.begin()) + 1;
    }
    if ((flags & fhcrc) != 0) {
        // The low 16 bits of the CRC-32 of the header before it.
        if (end - at < 2) return std::nullopt;
        boost::crc_32_type crc;
        crc.process_bytes(gzip.data(), at);
        if ((crc.checksum() & 0xffffU) != (unsigned{gzip[at]} | unsigned{gzip[at + 1]} << 8))
            return std::nullopt;
        at += 2;
    }

    // One byte more than the file's size: data that inflates to more is
    // seen as such, not cut off.
    std::string out(expected_size + 1, '\0');
    zlib::inflate_stream inflater;
    zlib::z_params stream;
    // The inflater reads the bits of a whole table lookup (up to 15) before
    // it decodes a code, even the shorter end-of-block code that ends the
    // data: given the data alone it may wait for more input and never see
    // the end. The trailer follows the data in the member, so it is given
    // too, as bits the inflater may look at; it takes at most 2 of its
    // bytes into its bit buffer, and the CRC-32 and size check the result.
    constexpr std::size_t lookahead = 2;
    stream.next_in = gzip.data() + at;
    stream.avail_in = gzip.size() - at;
    stream.next_out = out.data();
    stream.avail_out = out.size();
    boost::beast::error_code ec;
    inflater.write(stream, zlib::Flush::finish, ec);
    if (ec != zlib::error::end_of_stream || stream.avail_in + lookahead < trailer_size ||
        stream.total_out != expected_size)
        return std::nullopt;
    out.resize(expected_size);
    boost::crc_32_type crc;
    crc.process_bytes(out.data(), out.size());
    const auto trailer = gzip.subspan(end);
    if (crc.checksum() != le32(trailer) ||
        le32(trailer.subspan(4)) != static_cast<std::uint32_t>(expected_size))
        return std::nullopt;
    return out;
}

void set_console_headers(http::response_header<>& header, const console_asset& asset, bool gzip) {
    header.set(http::field::content_type, asset.content_type);
    // The page loads only its own files and runs no inline script; no other
    // site may frame it, sniff its types or learn its address.
    header.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    header.set("X-Content-Type-Options", "nosniff");
    header.set("Referrer-Policy", "no-referrer");
    header.set(http::field::x_frame_options, "DENY");
    header.set(http::field::etag, asset.etag);
    // Kept, but checked again (If-None-Match) before each use: a new build
    // of the daemon serves the new page at once.
    header.set(http::field::cache_control, "no-cache");
    header.set(http::field::vary, "Accept-Encoding");
    if (gzip) header.set(http::field::content_encoding, "gzip");
}

}  // namespace dh_api_server
