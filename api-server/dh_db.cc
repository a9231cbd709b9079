/*
 * Keeps nodes by path, turns their changes into JSON events and holds recent events for later
 * readers. A change enters through send_event_impl(), which gives dh_db::publish() one callback
 * that stamps a number on it and one that hands it to the node's subscribers. make_event() writes
 * an event's text once, so its receivers can share one constant object. The history is a ring
 * sorted by number, filled by record_locked() and searched by first_after_locked(). Separate
 * mutexes guard the node map, the history and, in each node, the subscribers and the last change.
 */
#include "platform/dh_api/dh_db.hh"

#include "platform/msg_log/utc_time.hh"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <string_view>

using dh::api::dh_error;

namespace {

[[noreturn]] void not_supported() {
    throw dh_error(dh::api::operation_not_supported_code, "Operation not supported");
}

// Copies the text into the allocator's memory, so the value stays valid after `s` is gone.
dh_json_value string_value(const std::string& s, dh_json_allocator& alloc) {
    return dh_json_value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
}

// Where the members after a leading "event" member begin in an event's text
// ({"event":"valueChanged",...}); 0 when it does not lead.
std::uint32_t entry_offset_of(const std::string& json) {
    // For {"event":"error","path":... the lead takes 10 characters, the closing quote is at 15 and
    // the comma at 16, so the result is 17, where "path" begins with its quote.
    static constexpr std::string_view lead = R"({"event":")";
    if (json.compare(0, lead.size(), lead) != 0) return 0;
    const auto end = json.find('"', lead.size());
    if (end == std::string::npos || end + 1 >= json.size() || json[end + 1] != ',') return 0;
    return static_cast<std::uint32_t>(end + 2);
}

}  // namespace

std::string dh_utc_timestamp() {
    return msg_log::utc_timestamp();
}

// ---------------------------------------------------------------- dh_db_node

dh_db_node::dh_db_node(const std::string& name) : name_(name) {}

// Level 0 asks for the full path, a higher level for that many trailing segments: "a/b/c" at level
// 2 gives "b/c", and at level 3 or more the whole path. A node outside a database has only its
// name.
std::string dh_db_node::get_path(unsigned int level) const {
    std::string full;
    if (get_db() != nullptr && !parent_path_.empty())
        full = parent_path_ + "/" + name_;
    else
        full = name_;
    if (level == 0) return full;
    std::size_t pos = full.size();
    for (unsigned int i = 0; i < level; ++i) {
        // Each round looks for the next slash to the left of the one found before. Running out of
        // slashes means the path has no more segments than were asked for.
        const auto slash = full.rfind('/', pos == 0 ? 0 : pos - 1);
        if (slash == std::string::npos || pos == 0) return full;
        pos = slash;
    }
    return full.substr(pos + 1);
}

// ----------------------------------------------------------- dh_db_leaf_node

dh_json_value dh_db_leaf_node::export_history_entry(dh_json_allocator&) const {
    // A null value tells append_to_history() that there is nothing to record.
    return dh_json_value();
}

void dh_db_leaf_node::get(const std::string&, dh_json_allocator&, dh_json_value&) {
    not_supported();
}

void dh_db_leaf_node::set(const std::string&, const dh_json_value&) {
    not_supported();
}

void dh_db_leaf_node::run(const std::string&, const dh_json_value&, dh_json_allocator&,
                          dh_json_value&) {
    not_supported();
}

void dh_db_leaf_node::reset() {
    not_supported();
}

void dh_db_leaf_node::periodic_task(bool) {}

bool dh_db_leaf_node::subscription_supported() {
    return false;
}

// The interface hands the session over: nodes that support subscriptions keep it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void dh_db_leaf_node::subscribe(std::shared_ptr<dh_session>, const std::string&, dh_json_allocator&,
                                dh_json_value&, std::unique_lock<std::recursive_mutex>&) {
    not_supported();
}

// As subscribe.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void dh_db_leaf_node::unsubscribe(std::shared_ptr<dh_session>) {}

std::string dh_db_leaf_node::get_info() {
    return "leaf node";
}

dh_json_value dh_db_leaf_node::get_info(dh_json_allocator& alloc) {
    dh_json_value info(rapidjson::kObjectType);
    info.AddMember("path", string_value(get_path(0), alloc), alloc);
    return info;
}

bool dh_db_leaf_node::write_returns_response() const {
    return false;
}

// ---------------------------------------------------------- dh_db_event_node

dh_json_value dh_db_event_node::export_history_entry(dh_json_allocator& alloc) const {
    // Held for the whole copy: send_event_impl() may replace the last change at any moment, and
    // the old one goes away together with the pool its values live in.
    std::lock_guard lock(last_mutex_);
    if (!last_published_ || !last_published_->value.IsObject()) return dh_json_value();
    const dh_json_value& last = last_published_->value;
    dh_json_value entry(rapidjson::kObjectType);
    // "event" is left out here and put back by append_to_history(). Members the change lacks are
    // skipped, such as "error" in a plain value change.
    for (const char* key : {"seq", "time", "path", "value", "error"}) {
        auto it = last.FindMember(key);
        if (it != last.MemberEnd())
            entry.AddMember(dh_json_value(key, alloc), dh_json_value(it->value, alloc), alloc);
    }
    return entry;
}

void dh_db_event_node::get(const std::string&, dh_json_allocator&, dh_json_value&) {
    not_supported();
}

void dh_db_event_node::set(const std::string&, const dh_json_value&) {
    not_supported();
}

bool dh_db_event_node::subscription_supported() {
    return true;
}

void dh_db_event_node::subscribe(std::shared_ptr<dh_session> session, const std::string&,
                                 dh_json_allocator&, dh_json_value&,
                                 std::unique_lock<std::recursive_mutex>&) {
    if (!session) return;
    std::lock_guard lock(subscribers_mutex_);
    // Assignment rather than insertion: subscribing twice still gives one delivery, and a dead
    // entry left by an earlier session at the same address is replaced. The map does not keep the
    // session alive.
    subscribers_[session.get()] = session;
}

void dh_db_event_node::unsubscribe(std::shared_ptr<dh_session> session) {
    std::lock_guard lock(subscribers_mutex_);
    // A session that never subscribed is simply not found. Once this returns, no later round of
    // send_to_subscribers() reaches the session unless it subscribes again.
    subscribers_.erase(session.get());
}

std::size_t dh_db_event_node::subscriber_count() const {
    std::lock_guard lock(subscribers_mutex_);
    // Sessions that ended without unsubscribing stay in the map until the next send, so they are
    // filtered out here instead of taking the map's size.
    return static_cast<std::size_t>(
        std::count_if(subscribers_.begin(), subscribers_.end(),
                      [](const auto& s) { return !s.second.expired(); }));
}

dh_json_value dh_db_event_node::get_info(dh_json_allocator& alloc) {
    dh_json_value info = dh_db_leaf_node::get_info(alloc);
    info.AddMember("subscribers", static_cast<uint64_t>(subscriber_count()), alloc);
    return info;
}

dh_json_document dh_db_event_node::create_value_changed_event(std::string&& path) const {
    dh_json_document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    // Has to be the first member: entry_offset_of() finds the rest of the text only behind a
    // leading "event".
    doc.AddMember("event", "valueChanged", a);
    doc.AddMember("path", string_value(path, a), a);
    // A placeholder that fixes the member's position in the text; send_event_impl() overwrites it
    // with the real number.
    doc.AddMember("seq", static_cast<uint64_t>(0), a);
    doc.AddMember("time", string_value(dh_utc_timestamp(), a), a);
    return doc;
}

dh_json_document dh_db_event_node::create_error_event(std::string&& path,
                                                      const dh_error& error) const {
    dh_json_document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    // Same member order as in a value change, for the same reasons, with the error's details last.
    doc.AddMember("event", "error", a);
    doc.AddMember("path", string_value(path, a), a);
    doc.AddMember("seq", static_cast<uint64_t>(0), a);
    doc.AddMember("time", string_value(dh_utc_timestamp(), a), a);
    doc.AddMember("error", dh::api::error_info(error, a), a);
    return doc;
}

// Call it after the document has its final number: the text is written here, and later changes to
// the document do not reach the event.
std::shared_ptr<const dh_event> dh_db_event_node::make_event(dh_json_document& doc) const {
    auto event = std::make_shared<dh_event>();
    // A snapshot has no "seq", so the event then keeps its default number.
    if (auto it = doc.FindMember("seq"); it != doc.MemberEnd() && it->value.IsUint64())
        event->seq = it->value.GetUint64();
    if (auto it = doc.FindMember("event"); it != doc.MemberEnd() && it->value.IsString())
        event->is_error =
            std::string_view(it->value.GetString(), it->value.GetStringLength()) == "error";
    if (auto it = doc.FindMember("path"); it != doc.MemberEnd() && it->value.IsString())
        event->path.assign(it->value.GetString(), it->value.GetStringLength());
    event->json = dh_json_to_string(doc);
    event->entry_offset = entry_offset_of(event->json);
    return event;
}

void dh_db_event_node::send_to_subscribers(const std::shared_ptr<const dh_event>& event) {
    // Held while the sessions are called, so another thread's subscribe() or unsubscribe() on this
    // node waits until the round is over.
    std::lock_guard lock(subscribers_mutex_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
        // The shared pointer keeps the session alive during the call, even if its other owners let
        // go meanwhile.
        if (auto session = it->second.lock()) {
            session->send_event(event);
            ++it;
        } else {
            // Expired sessions are dropped here, and erase() returns the entry to go on with.
            it = subscribers_.erase(it);
        }
    }
}

std::size_t dh_db_event_node::retained_bytes() const {
    std::lock_guard lock(last_mutex_);
    // What the pool has reserved, which can be more than the last change uses.
    return last_published_ ? last_published_->pool.Capacity() : 0;
}

// Publishes a change to all subscribers of the node. A snapshot goes out without a number, does
// not become the last change and bypasses publish().
void dh_db_event_node::send_event_impl(dh_json_document&& doc, bool snapshot) {
    if (!doc.IsObject()) return;
    if (snapshot) {
        // EraseMember() keeps the order of the other members, so "event" still leads the text.
        doc.EraseMember("seq");
        send_to_subscribers(make_event(doc));
        return;
    }
    // Numbers the event, keeps it as the last change and sends it. The copy
    // goes into a fresh pool: a pool allocator never frees, so copying into
    // the old one would keep every change ever published.
    const auto number = [this, &doc](std::uint64_t seq) {
        if (auto it = doc.FindMember("seq"); it != doc.MemberEnd())
            it->value.SetUint64(seq);
        else
            doc.AddMember("seq", seq, doc.GetAllocator());
        {
            // The copy is made before the lock is taken, which keeps the locked part down to a
            // swap. `fresh` is declared ahead of the lock, so it is destroyed after the unlock.
            auto fresh = std::make_unique<last_change>();
            fresh->value.CopyFrom(doc, fresh->pool);
            std::lock_guard lock(last_mutex_);
            last_published_.swap(fresh);
        }  // the previous change goes here, outside the lock
        return make_event(doc);
    };
    dh_db* db = get_db();
    // Without a database there is no counter and no history: the event is sent with number 0,
    // which append_to_history() takes as not numbered.
    if (db == nullptr) {
        send_to_subscribers(number(0));
        return;
    }
    // `number` refers to `doc` in this call's frame, so both callbacks must have run by the time
    // publish() returns.
    db->publish(number, [this](const std::shared_ptr<const dh_event>& event) {
        send_to_subscribers(event);
    });
}

// Reaches this one session only, subscribed or not. Nothing is numbered or kept: unless it is a
// snapshot, the event carries whatever "seq" the document already has.
void dh_db_event_node::send_event_to_session_impl(dh_json_document&& doc, bool snapshot,
                                                  const std::shared_ptr<dh_session>& session) {
    if (!session || !doc.IsObject()) return;
    if (snapshot) doc.EraseMember("seq");
    session->send_event(make_event(doc));
}

void dh_db_event_node::send_error_event(const dh_error& error) {
    // The error is then published like a value change: it takes a number and replaces the last
    // change, so export_history_entry() returns it until the next one.
    ++error_events_;
    send_event_impl(create_error_event(get_path(0), error), false);
}

// --------------------------------------------------------------------- dh_db

namespace {

std::string random_run_id() {
    std::random_device device;
    // One draw fills the upper 32 bits and the other the lower 32.
    const std::uint64_t n = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    // 16 hex digits, padded with zeros, and the terminating NUL.
    char text[17];
    static_cast<void>(
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(n)));
    return text;
}

}  // namespace

dh_db::dh_db(std::size_t history_capacity)
    : run_id_(random_run_id()), history_capacity_(history_capacity), history_(history_capacity) {}

dh_db::~dh_db() {
    std::unique_lock lock(nodes_mutex_);
    // Nodes are shared and may outlive the database. Without the pointer they fall back to their
    // bare name as path and send their events with number 0.
    for (auto& [path, node] : nodes_) node->db_.store(nullptr, std::memory_order_release);
}

// The name comes first, then the parent: "a/b/c" gives {"c", "a/b"}, and "c" gives {"c", ""}.
std::pair<std::string, std::string> dh_db::split_path(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {path, std::string{}};
    return {path.substr(slash + 1), path.substr(0, slash)};
}

bool dh_db::valid_path(const std::string& path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const std::string_view seg(path.data() + start,
                                   (slash == std::string::npos ? path.size() : slash) - start);
        // An empty segment also stands for a leading, trailing or doubled slash, so "/a", "a/" and
        // "a//b" are all refused.
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Compares whole segments: "a/b" covers "a/b" and "a/b/c" but not "a/bc". Trailing slashes of the
// prefix do not count, and an empty prefix or "/" covers every path.
bool dh_db::path_under(const std::string& path, const std::string& prefix) {
    std::string_view p(prefix);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return true;
    if (path.size() < p.size() || path.compare(0, p.size(), p) != 0) return false;
    return path.size() == p.size() || path[p.size()] == '/';
}

void dh_db::add_node(const std::string& parent_path, std::shared_ptr<dh_db_leaf_node> node) {
    if (!node) throw dh_error(-22, "Invalid node");
    const std::string path =
        parent_path.empty() ? node->get_name() : parent_path + "/" + node->get_name();
    if (!valid_path(path)) throw dh_error(-22, "Invalid node path: " + path);
    // Checks and insertion happen under one exclusive lock, so two threads cannot both add the
    // same path. The checks precede the first write to the node, which leaves a refused node
    // unchanged.
    std::unique_lock lock(nodes_mutex_);
    if (node->get_db() != nullptr) throw dh_error(-17, "Node already in a database: " + path);
    if (nodes_.count(path) != 0) throw dh_error(-17, "Node already exists: " + path);
    node->parent_path_ = parent_path;
    // Stored after the parent path and with release order: a thread that sees the pointer through
    // an acquire load also sees the path.
    node->db_.store(this, std::memory_order_release);
    nodes_.emplace(path, std::move(node));
}

std::shared_ptr<dh_db_leaf_node> dh_db::find_node(const std::string& path) const {
    std::shared_lock lock(nodes_mutex_);
    auto it = nodes_.find(path);
    // The caller gets shared ownership, so the node stays valid after the lock is released.
    return it == nodes_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<dh_db_leaf_node>> dh_db::list_nodes(const std::string& prefix) const {
    std::vector<std::shared_ptr<dh_db_leaf_node>> out;
    std::shared_lock lock(nodes_mutex_);
    for (const auto& [path, node] : nodes_)
        if (path_under(path, prefix)) out.push_back(node);
    return out;
}

// Records the node's last change again from its exported entry. Nodes without one, and entries
// lacking a number or a path, are passed over silently.
void dh_db::append_to_history(const std::shared_ptr<dh_db_node>& node) {
    auto* leaf = dynamic_cast<dh_db_leaf_node*>(node.get());
    if (leaf == nullptr) return;
    dh_json_document doc;
    dh_json_value entry = leaf->export_history_entry(doc.GetAllocator());
    if (!entry.IsObject()) return;
    auto seq_it = entry.FindMember("seq");
    auto path_it = entry.FindMember("path");
    if (seq_it == entry.MemberEnd() || !seq_it->value.IsUint64() || path_it == entry.MemberEnd() ||
        !path_it->value.IsString())
        return;
    const std::uint64_t seq = seq_it->value.GetUint64();
    if (seq == 0 || history_capacity_ == 0) return;
    auto event = std::make_shared<dh_event>();
    event->seq = seq;
    // The entry has no "event" member, so the kind is read from the presence of "error".
    event->is_error = entry.HasMember("error");
    event->path.assign(path_it->value.GetString(), path_it->value.GetStringLength());
    // {"seq":5,"path":"a"} becomes {"event":"valueChanged","seq":5,"path":"a"}: substr(1) drops
    // the entry's own opening brace.
    const std::string text = dh_json_to_string(entry);
    // The event's text: the entry's members behind its "event" member.
    event->json = std::string(R"({"event":")") + (event->is_error ? "error" : "valueChanged") +
                  "\"" + (text.size() > 2 ? "," : "") + text.substr(1);
    event->entry_offset = entry_offset_of(event->json);

    // Taken only now, so building the text does not hold up readers of the history.
    std::lock_guard lock(history_mutex_);
    record_locked(std::move(event));
}

// The caller holds history_mutex_. Index 0 is the oldest entry, and numbers rise strictly with the
// index, which the binary search relies on.
void dh_db::record_locked(std::shared_ptr<const dh_event> event) {
    if (!event) return;
    const std::uint64_t seq = event->seq;
    // Raises the highest number the history has let go or turned away; it never falls, even when a
    // late entry is dropped.
    const auto evicted = [this](std::uint64_t n) {
        if (n > evicted_through_.load()) evicted_through_ = n;
    };
    // Returning here also keeps the modulo below from dividing by zero.
    if (history_capacity_ == 0) return evicted(seq);
    // Events numbered by publish() arrive in order; an entry recorded through
    // append_to_history may be late. A repeated entry is ignored.
    std::size_t pos = history_size_;
    while (pos > 0 && history_at(pos - 1)->seq > seq) --pos;
    if (pos > 0 && history_at(pos - 1)->seq == seq) return;
    if (history_size_ == history_capacity_) {
        // Full: an entry older than every kept one is the one that would go.
        if (pos == 0) return evicted(seq);
        // With capacity 3 holding 4, 5, 7, a late 6 gets position 2. Number 4 goes, the position
        // becomes 1, and 6 is appended behind 7 and swapped back once: 5, 6, 7.
        evicted(history_at(0)->seq);
        history_at(0).reset();
        history_head_ = (history_head_ + 1) % history_capacity_;
        --history_size_;
        // Every remaining entry moved down one index when the head advanced.
        --pos;
    }
    // The first free slot; the step above made sure there is one.
    history_at(history_size_) = std::move(event);
    ++history_size_;
    // A late entry moves back to its place.
    for (std::size_t i = history_size_ - 1; i > pos; --i)
        std::swap(history_at(i), history_at(i - 1));
}

// Index of the first entry numbered above `since`, or history_size_ if there is none. With 5, 6, 7
// kept, 5 gives index 1 and 7 gives 3. The caller holds history_mutex_.
std::size_t dh_db::first_after_locked(std::uint64_t since) const noexcept {
    std::size_t lo = 0;
    std::size_t hi = history_size_;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (history_at(mid)->seq <= since)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

std::vector<dh_db::history_entry> dh_db::history_since(std::uint64_t since,
                                                       const std::string& prefix) const {
    std::vector<std::shared_ptr<const dh_event>> events;
    {
        std::lock_guard lock(history_mutex_);
        // The copied pointers keep these events alive if the ring drops them before their texts
        // are made.
        for (std::size_t i = first_after_locked(since); i < history_size_; ++i)
            if (path_under(history_at(i)->path, prefix)) events.push_back(history_at(i));
    }
    // The texts are made outside the lock.
    std::vector<history_entry> out;
    out.reserve(events.size());
    for (const auto& e : events) out.push_back({e->seq, e->path, e->entry_json()});
    return out;
}

// Appends to `out`, without clearing it, at most `max` events in rising order. The result is the
// oldest number kept, not a count, and 0 for an empty history: with 5, 6, 7 kept, since 5 and max
// 1 append 6 and return 5.
std::uint64_t dh_db::events_after(std::uint64_t since, std::size_t max,
                                  std::vector<std::shared_ptr<const dh_event>>& out) const {
    std::lock_guard lock(history_mutex_);
    if (history_size_ == 0) return 0;
    for (std::size_t i = first_after_locked(since); i < history_size_ && max > 0; ++i, --max)
        out.push_back(history_at(i));
    return history_at(0)->seq;
}
