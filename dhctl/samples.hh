// The daemon's samples (/v1/series): its answers read, and the series
// command, which prints them.
#pragma once

#include "dhctl/client.hh"

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace dhctl {

// One element of a node's array in a /v1/series answer: [unix_ms, value], or
// for a sample whose read failed [unix_ms, {"code": code}].
struct sample {
    std::int64_t unix_ms = 0;
    const rapidjson::Value* value = nullptr;  // null for a failed sample
    int code = 0;
};

sample read_sample(const rapidjson::Value& e);

// The members every answer has: {"run", "interval", "series": {path: [...]}}.
struct series_answer {
    rapidjson::Document doc;
    std::string run;
    double interval = 0;  // seconds; 0: the daemon samples nothing
    // The newest sample's number ("next"), for the next answer's ?after=;
    // none from a daemon that does not give it.
    std::optional<std::uint64_t> next;

    const rapidjson::Value& series() const { return doc["series"]; }
};

// Throws the daemon's failure for an answer without those members.
series_answer read_series_answer(const std::string& body);

// "/v1/series?KEY=PATH[&since=MS]", or with `after` "...&after=N".
std::string series_target(const char* key, const std::string& path,
                          std::optional<std::uint64_t> since_ms,
                          std::optional<std::uint64_t> after = {});

// Prints the samples of the node at or under `path` (after `since_ms`), one
// line each, "TIME PATH VALUE" or "TIME PATH error CODE"; json: the daemon's
// answer as it came. A note goes to `err` when the daemon samples nothing.
void series(const endpoint& ep, const std::string& path, std::optional<std::uint64_t> since_ms,
            bool json, std::ostream& out, std::ostream& err);

// Milliseconds since 1970 as UTC, ISO 8601 with milliseconds
// ("2026-12-16T13:56:27.123Z").
std::string utc_time(std::int64_t unix_ms);

}  // namespace dhctl
