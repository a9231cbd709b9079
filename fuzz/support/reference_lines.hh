// The line splitting that bounded_lines documents, written out plainly for
// the fuzz targets to compare with: lines end at '\n'; a last line without
// one counts; a line longer than `max_line` is handed on as its first
// `max_line` bytes and marked too long; only the first `max_total` bytes are
// read, and a line they cut off is not handed on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dh_fuzz {

struct reference_line {
    std::string text;
    bool too_long = false;

    bool operator==(const reference_line&) const = default;
};

struct reference_split {
    std::vector<reference_line> lines;
    bool whole = true;  // false when reading stopped at max_total
};

inline reference_split split_lines(std::string_view input, std::size_t max_line,
                                   std::size_t max_total) {
    reference_split out;
    if (input.size() > max_total) {
        out.whole = false;
        input = input.substr(0, max_total);
        // The cut-off line is dropped.
        const auto last = input.rfind('\n');
        input = last == std::string_view::npos ? std::string_view{} : input.substr(0, last + 1);
    }
    while (!input.empty()) {
        const auto end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        out.lines.push_back({std::string(line.substr(0, max_line)), line.size() > max_line});
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace dh_fuzz
