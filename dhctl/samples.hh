// The commands that follow nodes over time: watch (change events of the
// nodes that have them, the daemon's samples of the readings that do not)
// and series (the samples themselves).
#pragma once

#include "dhctl/client.hh"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dhctl {

// Subscribes to each path and prints every event as one JSON line until
// SIGINT or SIGTERM. A path that cannot be subscribed (a reading that reads
// the device on each get) is followed through /v1/series instead: its latest
// sample, then each sample whose value differs from the last one printed, as
// events of the same shape whose "time" is the sample's. timestamps: each
// line starts with the UTC time of receipt (of an event) or the sample's time.
void watch(const endpoint& ep, const std::vector<std::string>& paths, bool timestamps,
           std::ostream& out);

// Prints the samples of the node at or under `path` (after `since_ms`), one
// line each, "TIME PATH VALUE" or "TIME PATH error CODE"; json: the daemon's
// answer as it came. A note goes to `err` when the daemon samples nothing.
void series(const endpoint& ep, const std::string& path, std::optional<std::uint64_t> since_ms,
            bool json, std::ostream& out, std::ostream& err);

// Milliseconds since 1970 as UTC, ISO 8601 with milliseconds
// ("2026-12-16T13:56:27.123Z").
std::string utc_time(std::int64_t unix_ms);

}  // namespace dhctl
