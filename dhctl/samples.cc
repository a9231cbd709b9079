#include "dhctl/samples.hh"

#include "dhctl/json_text.hh"

#include <cstdio>
#include <ctime>
#include <string_view>

namespace dhctl {

namespace {

dhctl_error unexpected_answer() {
    return {failure::daemon, -5, "Unexpected answer"};
}

}  // namespace

sample read_sample(const rapidjson::Value& e) {
    if (!e.IsArray() || e.Size() != 2 || !e[0].IsInt64()) throw unexpected_answer();
    if (e[1].IsObject()) {
        const auto code = e[1].FindMember("code");
        if (code == e[1].MemberEnd() || !code->value.IsInt()) throw unexpected_answer();
        return {e[0].GetInt64(), nullptr, code->value.GetInt()};
    }
    return {e[0].GetInt64(), &e[1], 0};
}

series_answer read_series_answer(const std::string& body) {
    series_answer a;
    a.doc = parse(body);
    const auto& d = a.doc;
    if (!d.IsObject() || !d.HasMember("run") || !d["run"].IsString() || !d.HasMember("interval") ||
        !d["interval"].IsNumber() || !d.HasMember("series") || !d["series"].IsObject())
        throw unexpected_answer();
    for (const auto& node : d["series"].GetObject())
        if (!node.value.IsArray()) throw unexpected_answer();
    a.run = d["run"].GetString();
    a.interval = d["interval"].GetDouble();
    if (const auto next = d.FindMember("next"); next != d.MemberEnd() && next->value.IsUint64())
        a.next = next->value.GetUint64();
    return a;
}

std::string series_target(const char* key, const std::string& path,
                          std::optional<std::uint64_t> since_ms,
                          std::optional<std::uint64_t> after) {
    std::string target = std::string("/v1/series?") + key + "=" + encode_path(path);
    if (after)
        target += "&after=" + std::to_string(*after);
    else if (since_ms)
        target += "&since=" + std::to_string(*since_ms);
    return target;
}

std::string utc_time(std::int64_t unix_ms) {
    std::int64_t seconds = unix_ms / 1000;
    std::int64_t ms = unix_ms % 1000;
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // The buffer holds the longest stamp: the write cannot be cut short.
    static_cast<void>(std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms)));
    return buf;
}

void series(const endpoint& ep, const std::string& path, std::optional<std::uint64_t> since_ms,
            bool json, std::ostream& out, std::ostream& err) {
    std::string body;
    series_answer answer;
    try {
        body = request(ep, "GET", series_target("path", path, since_ms));
        answer = read_series_answer(body);
    } catch (const dhctl_error& no_node) {
        if (no_node.kind != failure::daemon || no_node.code != -2) throw;
        // No node: a folder.
        try {
            body = request(ep, "GET", series_target("prefix", path, since_ms));
            answer = read_series_answer(body);
        } catch (const dhctl_error& e) {
            if (e.kind != failure::daemon) throw;
            throw no_node;
        }
        if (answer.series().ObjectEmpty()) throw no_node;
    }
    if (!(answer.interval > 0))
        err << "dhctl: the daemon samples no readings (sampling is off): only nodes with change "
               "events have entries\n";
    if (json) {
        out << body;
        if (body.empty() || body.back() != '\n') out << '\n';
        return;
    }
    for (const auto& node : answer.series().GetObject()) {
        const std::string_view name(node.name.GetString(), node.name.GetStringLength());
        for (const auto& s : node.value.GetArray()) {
            const auto e = read_sample(s);
            out << utc_time(e.unix_ms) << ' ' << name << ' ';
            if (e.value != nullptr)
                out << compact(*e.value) << '\n';
            else
                out << "error " << e.code << '\n';
        }
    }
}

}  // namespace dhctl
