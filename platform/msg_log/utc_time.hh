// The current UTC time as ISO 8601 with milliseconds
// ("2026-01-31T12:34:56.789Z"): log lines, events and dhctl's time stamps.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace msg_log {

inline std::string utc_timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // The buffer holds the longest stamp: the write cannot be cut short.
    static_cast<void>(std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms)));
    return buf;
}

}  // namespace msg_log
