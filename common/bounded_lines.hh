// Line-by-line reading of a small text file from outside, with bounds.
//
// A line longer than max_line_bytes is handed on as too long (its first
// max_line_bytes bytes; the rest of it is skipped), and reading stops once
// max_total_bytes have been read, so that a file linked to an endless device
// or a huge file costs bounded memory and time.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <iterator>
#include <string>

namespace bounded_lines {

inline constexpr std::size_t max_line_bytes = std::size_t{4} * 1024;
inline constexpr std::size_t max_total_bytes = std::size_t{1024} * 1024;

// False for what an open for reading would wait on for ever (a FIFO no one
// writes to, a socket); a missing file passes, for the open to report.
inline bool readable_without_waiting(const std::filesystem::path& path) {
    std::error_code ec;
    const auto type = std::filesystem::status(path, ec).type();
    return type != std::filesystem::file_type::fifo && type != std::filesystem::file_type::socket;
}

// The bytes of `text` with everything but printable ASCII written as \xHH
// (and the backslash as \\), for log lines.
inline std::string escaped(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            static_cast<void>(std::snprintf(hex, sizeof hex, "\\x%02x", c));
            out += hex;
        }
    }
    return out;
}

// Calls on_line(line, too_long) for each line of `in` (without its line
// feed; a last line without one counts too). Returns false when reading
// stopped at max_total_bytes before the end of the input.
template <typename OnLine>
bool for_each_line(std::istream& in, OnLine&& on_line, std::size_t max_line = max_line_bytes,
                   std::size_t max_total = max_total_bytes) {
    std::istreambuf_iterator<char> it(in);
    const std::istreambuf_iterator<char> end;
    std::size_t total = 0;
    std::string line;
    bool too_long = false;
    bool any = false;
    while (it != end) {
        if (total == max_total) return false;
        const char c = *it;
        ++it;
        ++total;
        any = true;
        if (c == '\n') {
            on_line(line, too_long);
            line.clear();
            too_long = false;
            any = false;
        } else if (line.size() < max_line) {
            line.push_back(c);
        } else {
            too_long = true;
        }
    }
    if (any) on_line(line, too_long);
    return true;
}

}  // namespace bounded_lines
