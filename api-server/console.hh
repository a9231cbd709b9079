// The web console's files: the page (GET /) and what it loads
// (GET /console/<name>), compressed into the program at build time
// (cmake/dh_console.cmake writes the table), and what the server needs to
// answer them: the choice between the gzip and the identity bytes, the
// If-None-Match comparison, the headers of every answer.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dh_api_server {

struct console_asset {
    std::string_view path;                // URL path: "/", "/console/console.js"
    std::string_view content_type;        // "text/html; charset=utf-8"
    std::span<const unsigned char> gzip;  // the file as `gzip -9 -n` wrote it
    std::size_t size = 0;                 // the file's own size
    std::string_view etag;                // "\"<16 hex digits of its SHA-256>\""
};

// Every console file (the generated table).
std::span<const console_asset> console_assets() noexcept;
// The file served at a URL path, or nullptr.
const console_asset* find_console_asset(std::string_view path) noexcept;

// True when an Accept-Encoding value (the values of all such headers, joined
// by commas) accepts gzip: "gzip" (or "x-gzip") with a q-value above 0, or
// failing that "*" with one. Codings and parameters are case-insensitive;
// an element that does not parse is ignored.
bool accepts_gzip(std::string_view accept_encoding);

// True when an If-None-Match value (a list of entity tags, or "*") names
// `etag`, compared weakly (a W/ prefix does not count).
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// The file in `gzip` (one gzip member, RFC 1952): the header with any of
// its optional fields, raw deflate data, and a trailer whose CRC-32 and size
// must match what the data inflates to (`expected_size` bytes). Nothing when
// any of it is unsound.
std::optional<std::string> gunzip(std::span<const unsigned char> gzip, std::size_t expected_size);

// The headers of every answer for `asset` (200 or 304): content type, the
// browser-safety headers, ETag, caching, and Content-Encoding when `gzip`.
void set_console_headers(boost::beast::http::response_header<>& header, const console_asset& asset,
                         bool gzip);

}  // namespace dh_api_server
