// Numbers as text for the API's answers and the metrics page.
#pragma once

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace dh_api_server {

// The shortest text of a finite number. Nodes hold floats: one that a float
// holds exactly is written as that float (20.2, not 20.200000762939453).
inline void append_shortest_number(std::string& out, double v) {
    char buf[64];
    const bool fits = std::fabs(v) <= std::numeric_limits<float>::max();
    const auto f = fits ? static_cast<float>(v) : 0.0f;
    const auto r = fits && static_cast<double>(f) == v ? std::to_chars(buf, buf + sizeof buf, f)
                                                       : std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A JSON number; null for NaN and infinity, which JSON has no text for.
inline void append_json_number(std::string& out, double v) {
    if (std::isfinite(v))
        append_shortest_number(out, v);
    else
        out += "null";
}

}  // namespace dh_api_server
