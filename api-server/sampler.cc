#include "api-server/sampler.hh"

#include "api-server/metrics.hh"
#include "api-server/number_text.hh"
#include "api-server/server_context.hh"

#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace dh_api_server {

namespace {

// Value types (as descriptions name them) that hold a number or a bool.
bool numeric_type(std::string_view type) {
    static constexpr std::array<std::string_view, 13> types{
        "bool",          "float",          "double",
        "int",           "unsigned int",   "long",
        "unsigned long", "long long",      "unsigned long long",
        "short",         "unsigned short", "signed char",
        "unsigned char"};
    return std::find(types.begin(), types.end(), type) != types.end();
}

// Whether `node` is one to sample: a read-through node under data/ whose
// description names a numeric or bool value type (or no type: its first
// value decides).
bool to_sample(dh_db_leaf_node& node, const std::string& path) {
    if (!dh_db::path_under(path, "data")) return false;
    if (dynamic_cast<dh_db_event_node*>(&node) != nullptr || !node.accesses_owner()) return false;
    try {
        dh_json_document doc;
        const dh_json_value info = node.get_info(doc.GetAllocator());
        if (!info.IsObject()) return true;
        const auto type = info.FindMember("valueType");
        if (type == info.MemberEnd() || !type->value.IsString()) return true;
        return numeric_type({type->value.GetString(), type->value.GetStringLength()});
    } catch (...) {
        return false;
    }
}

std::int64_t now_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

node_sampler::node_sampler(dh_db& db, owner_lanes& lanes, node_readings& readings,
                           answering_fn answering, std::chrono::milliseconds interval)
    : db_(db),
      lanes_(lanes),
      readings_(readings),
      answering_(std::move(answering)),
      interval_(std::max(interval, std::chrono::milliseconds(0))) {}

void node_sampler::refresh_locked() {
    std::erase_if(entries_, [](const auto& e) { return e.second->node.expired(); });
    std::erase_if(passed_over_, [](const auto& p) { return p.second.expired(); });
    std::erase_if(devices_, [](const auto& d) { return d.first.expired(); });
    for (auto& [lane, device] : devices_)
        std::erase_if(device.entries, [](const auto& e) { return e->node.expired(); });

    for (const auto& node : db_.list_nodes("data")) {
        const dh_db_leaf_node* key = node.get();
        if (entries_.contains(key) || passed_over_.contains(key)) continue;
        const std::string path = node->get_path(0);
        if (entries_.size() >= max_nodes || !to_sample(*node, path)) {
            passed_over_.emplace(key, node);
            continue;
        }
        auto e = std::make_shared<entry>();
        e->node = node;
        e->path = path;
        entries_.emplace(key, e);
        devices_[node->owner_identity()].entries.push_back(std::move(e));
    }
}

void node_sampler::round() {
    std::vector<owner_lanes::lane_key> start;
    std::vector<std::shared_ptr<entry>> down;
    {
        std::lock_guard lock(mutex_);
        ++rounds_;
        refresh_locked();
        for (auto& [lane, device] : devices_) {
            if (device.entries.empty()) continue;
            if (device.in_flight) {
                ++skipped_;
                continue;
            }
            if (answering_ && !lane.expired() && !answering_(lane)) {
                // Known not to answer: no read waits behind the one that
                // probes the line. The round's samples of the device fail.
                ++skipped_;
                down.insert(down.end(), device.entries.begin(), device.entries.end());
                continue;
            }
            device.in_flight = true;
            start.push_back(lane);
        }
    }
    for (const auto& e : down) record_failure(e, -5);
    for (const auto& lane : start) submit_from(lane, 0);
}

void node_sampler::reset() {
    std::lock_guard lock(mutex_);
    for (auto& [lane, device] : devices_) device.in_flight = false;
}

void node_sampler::submit_from(const owner_lanes::lane_key& lane, std::size_t index) {
    for (;;) {
        std::shared_ptr<entry> e;
        std::shared_ptr<dh_db_leaf_node> node;
        {
            std::lock_guard lock(mutex_);
            const auto device = devices_.find(lane);
            if (device == devices_.end()) return;
            auto& entries = device->second.entries;
            while (index < entries.size() && !(node = entries[index]->node.lock())) ++index;
            if (!node) {
                device->second.in_flight = false;
                return;
            }
            e = entries[index];
        }
        auto op = std::make_shared<node_op>();
        op->kind = op_kind::get;
        op->path = e->path;
        op->nodes.push_back(node);
        const auto result = lanes_.submit(
            lane, e->path, node.get(),
            [this, op] {
                static const server_identity no_identity;
                return execute(db_, no_identity, *op, &readings_);
            },
            [this, e, lane, index](const api_result& r) {
                record(e, r);
                submit_from(lane, index + 1);
            },
            {}, {.bounded = true, .needs_line = true, .reserved_share = true});
        if (result == owner_lanes::submitted::queued || result == owner_lanes::submitted::joined)
            return;
        // Full, or the line stopped answering meanwhile: the rest of the
        // device's round fails as a client's reads would.
        std::vector<std::shared_ptr<entry>> rest;
        {
            std::lock_guard lock(mutex_);
            const auto device = devices_.find(lane);
            if (device == devices_.end()) return;
            const auto& entries = device->second.entries;
            if (index < entries.size())
                rest.assign(entries.begin() + static_cast<std::ptrdiff_t>(index), entries.end());
            device->second.in_flight = false;
        }
        for (const auto& r : rest) record_failure(r, -5);
        return;
    }
}

void node_sampler::push_locked(entry& e, const reading_sample& taken) {
    reading_sample s = taken;
    s.seq = ++taken_;
    if (e.ring.empty()) e.ring.resize(ring_capacity);
    if (e.size < e.ring.size()) {
        e.ring[(e.head + e.size) % e.ring.size()] = s;
        ++e.size;
    } else {
        e.ring[e.head] = s;
        e.head = (e.head + 1) % e.ring.size();
    }
}

void node_sampler::record(const std::shared_ptr<entry>& e, const api_result& result) {
    // A failure is counted whether the read ran, joined a client's or failed
    // with the queue after a give-up.
    if (!result.ok()) return record_failure(e, result.code != 0 ? result.code : -5);
    reading_sample s;
    s.unix_ms = now_unix_ms();
    dh_json_document doc;
    doc.Parse<rapidjson::kParseFullPrecisionFlag>(result.json.data(), result.json.size());
    const dh_json_value* value = nullptr;
    if (doc.IsObject())
        if (const auto it = doc.FindMember(e->path.c_str()); it != doc.MemberEnd())
            value = &it->value;
    std::lock_guard lock(mutex_);
    if (value != nullptr && value->IsBool()) {
        s.value = value->GetBool() ? 1 : 0;
        s.is_bool = true;
    } else if (value != nullptr && value->IsNumber()) {
        s.value = value->GetDouble();
    } else {
        // Holds no number: not sampled from now on.
        if (const auto node = e->node.lock()) {
            passed_over_.emplace(node.get(), node);
            entries_.erase(node.get());
            const auto device = devices_.find(node->owner_identity());
            if (device != devices_.end()) std::erase(device->second.entries, e);
        }
        return;
    }
    push_locked(*e, s);
    e->last_value = std::chrono::steady_clock::now();
    e->has_value = true;
}

void node_sampler::record_failure(const std::shared_ptr<entry>& e, int code) {
    if (const auto node = e->node.lock()) readings_.read_failed(node, e->path, code);
    reading_sample s;
    s.unix_ms = now_unix_ms();
    s.code = code;
    std::lock_guard lock(mutex_);
    push_locked(*e, s);
}

bool node_sampler::sampled(const dh_db_leaf_node* node) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(node);
}

std::vector<reading_sample> node_sampler::samples(const dh_db_leaf_node* node,
                                                  std::int64_t since_ms, std::uint64_t after,
                                                  std::uint64_t upto) const {
    std::vector<reading_sample> out;
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(node);
    if (it == entries_.end()) return out;
    const entry& e = *it->second;
    for (std::size_t i = 0; i < e.size; ++i) {
        const reading_sample& s = e.ring[(e.head + i) % e.ring.size()];
        if (s.unix_ms > since_ms && s.seq > after && s.seq <= upto) out.push_back(s);
    }
    return out;
}

std::uint64_t node_sampler::last_seq() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::optional<double> node_sampler::age_seconds(const dh_db_leaf_node* node) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(node);
    if (it == entries_.end() || !it->second->has_value) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second->last_value)
        .count();
}

std::uint64_t node_sampler::rounds() const {
    std::lock_guard lock(mutex_);
    return rounds_;
}

std::size_t node_sampler::devices_under_way() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        devices_.begin(), devices_.end(), [](const auto& d) { return d.second.in_flight; }));
}

std::uint64_t node_sampler::skipped() const {
    std::lock_guard lock(mutex_);
    return skipped_;
}

// ------------------------------------------------------------------ series

std::optional<std::int64_t> parse_utc_ms(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS.mmmZ
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.' || text[23] != 'Z')
        return std::nullopt;
    const auto field = [text](std::size_t at, std::size_t n) -> std::optional<int> {
        int v = 0;
        const auto* begin = text.data() + at;
        const auto r = std::from_chars(begin, begin + n, v);
        if (r.ec != std::errc() || r.ptr != begin + n) return std::nullopt;
        return v;
    };
    const auto y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2),
               mi = field(14, 2), s = field(17, 2), ms = field(20, 3);
    if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*y),
                                           std::chrono::month(static_cast<unsigned>(*mo)),
                                           std::chrono::day(static_cast<unsigned>(*d))};
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    const auto days = std::chrono::sys_days(date).time_since_epoch();
    using std::chrono::hours, std::chrono::minutes, std::chrono::seconds, std::chrono::milliseconds;
    return std::chrono::duration_cast<milliseconds>(days).count() +
           milliseconds(hours(*h) + minutes(*mi) + seconds(*s)).count() + *ms;
}

namespace {

void append_sample(std::string& out, std::int64_t unix_ms, const dh_json_value& value) {
    out += '[';
    out += std::to_string(unix_ms);
    out += ',';
    if (value.IsBool())
        out += value.GetBool() ? "true" : "false";
    else
        append_json_number(out, value.GetDouble());
    out += ']';
}

void append_failure(std::string& out, std::int64_t unix_ms, int code) {
    out += '[';
    out += std::to_string(unix_ms);
    out += ",{\"code\":";
    out += std::to_string(code);
    out += "}]";
}

void append_key(std::string& out, const std::string& path) {
    out += dh_json_to_string(dh_json_value(rapidjson::StringRef(path.data(), path.size())));
}

// The changes of an evented node after `since_ms`: those still in the
// history or, when it holds none of them, the node's last change (the value
// since then), or, for a node that has published none and keeps its value,
// its current value (no exchange). Nothing when the node never held a number
// or a bool.
std::optional<std::string> changes_of(dh_db_event_node& node, const std::string& path,
                                      const std::vector<std::shared_ptr<const dh_event>>& events,
                                      std::int64_t since_ms) {
    bool numeric = false;
    std::string items;
    const auto add = [&](const dh_json_value& entry, std::int64_t ms) {
        if (const auto value = entry.FindMember("value"); value != entry.MemberEnd()) {
            if (!value->value.IsBool() && !value->value.IsNumber()) return;
            numeric = true;
            if (ms <= since_ms) return;
            if (!items.empty()) items += ',';
            append_sample(items, ms, value->value);
        } else if (const auto error = entry.FindMember("error"); error != entry.MemberEnd()) {
            if (ms <= since_ms) return;
            int code = -5;
            if (error->value.IsObject())
                if (const auto c = error->value.FindMember("code");
                    c != error->value.MemberEnd() && c->value.IsInt())
                    code = c->value.GetInt();
            if (!items.empty()) items += ',';
            append_failure(items, ms, code);
        }
    };
    const auto add_timed = [&](const dh_json_value& entry) {
        const auto time = entry.FindMember("time");
        if (time == entry.MemberEnd() || !time->value.IsString()) return;
        if (const auto ms = parse_utc_ms({time->value.GetString(), time->value.GetStringLength()}))
            add(entry, *ms);
    };
    bool kept = false;
    for (const auto& event : events) {
        if (event->path != path) continue;
        kept = true;
        dh_json_document doc;
        doc.Parse<rapidjson::kParseFullPrecisionFlag>(event->json.data(), event->json.size());
        if (doc.IsObject()) add_timed(doc);
    }
    if (!kept) {
        dh_json_document doc;
        const dh_json_value last = node.export_history_entry(doc.GetAllocator());
        if (last.IsObject()) {
            add_timed(last);
        } else if (!node.accesses_owner()) {
            dh_json_value value(rapidjson::kObjectType);
            try {
                node.get(path, doc.GetAllocator(), value);
            } catch (...) {
            }
            if (const auto it = value.FindMember(path.c_str()); it != value.MemberEnd()) {
                dh_json_value entry(rapidjson::kObjectType);
                entry.AddMember("value", it->value, doc.GetAllocator());
                add(entry, now_unix_ms());
            }
        }
    }
    if (!numeric) return std::nullopt;
    return items;
}

}  // namespace

api_result series_result(const server_context& ctx, const std::string& path, bool prefix,
                         std::int64_t since_ms, std::optional<std::uint64_t> after) {
    const dh_db& db = ctx.db();
    std::vector<std::shared_ptr<dh_db_leaf_node>> nodes;
    if (prefix) {
        if (!path.empty() && !dh_db::valid_path(path))
            return error_result(400, dh::api::dh_error(-22, "Invalid prefix: " + path));
        nodes = db.list_nodes(path);
    } else {
        auto node = db.find_node(path);
        if (!node) return not_found("No such node: " + path);
        nodes.push_back(std::move(node));
    }
    const node_sampler& sampler = ctx.sampler();
    // Samples taken while this answer is made come with the next one.
    const std::uint64_t upto = sampler.last_seq();

    std::vector<std::shared_ptr<const dh_event>> events;
    db.events_after(0, db.history_capacity(), events);

    std::string out = "{\"run\":\"" + db.run_id() + "\",\"interval\":";
    append_json_number(out, std::chrono::duration<double>(sampler.interval()).count());
    out += ",\"next\":";
    out += std::to_string(upto);
    out += ",\"series\":{";
    bool first = true;
    for (const auto& node : nodes) {
        const std::string node_path = node->get_path(0);
        std::string items;
        if (sampler.sampled(node.get())) {
            for (const reading_sample& s :
                 sampler.samples(node.get(), since_ms, after.value_or(0), upto)) {
                if (!items.empty()) items += ',';
                if (s.code != 0)
                    append_failure(items, s.unix_ms, s.code);
                else if (s.is_bool)
                    append_sample(items, s.unix_ms, dh_json_value(s.value != 0));
                else
                    append_sample(items, s.unix_ms, dh_json_value(s.value));
            }
        } else if (auto* evented = dynamic_cast<dh_db_event_node*>(node.get())) {
            auto changes = changes_of(*evented, node_path, events, since_ms);
            if (!changes) continue;
            items = std::move(*changes);
        } else {
            continue;
        }
        if (!first) out += ',';
        first = false;
        append_key(out, node_path);
        out += ":[";
        out += items;
        out += ']';
    }
    out += "}}";
    return {200, std::move(out)};
}

}  // namespace dh_api_server
