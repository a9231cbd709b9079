// Node database of a device handler: the tree of named nodes that the API
// server exposes, their subscriptions and change events, and the bounded
// history of published changes.
//
// Ownership: the database owns its nodes through shared pointers; a node
// knows its database by a plain pointer that the database clears when it is
// destroyed. Threading: every operation of dh_db is thread-safe. Node
// operations are called concurrently from the server's threads, the value
// groups' threads and the handlers' own threads; each node kind serialises its
// own state.
#pragma once

#include "common/dh_error.hh"
#include "common/dh_json.hh"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class dh_db;

// One event as it leaves a node: serialised once, when it is published, and
// shared by the history and every session that sends it.
struct dh_event {
    std::uint64_t seq = 0;  // 0 for a snapshot sent to one new subscriber
    bool is_error = false;  // "error" event rather than "valueChanged"
    // `json` is a ready text for one session (an answer, a comment, a stream
    // header), not an event.
    bool ready_text = false;
    // Where the members after "event" begin in `json`: the history entry is
    // "{" followed by the text from there ({"path", "seq", "time", "value" |
    // "error"}). 0 when the text has no leading "event" member.
    std::uint32_t entry_offset = 0;
    std::string path;
    std::string json;  // the whole event object

    // The history entry's text.
    std::string entry_json() const {
        return entry_offset == 0 ? json : "{" + json.substr(entry_offset);
    }
};

// Something events are sent to: a client's WebSocket or SSE session, or a
// test's recorder. send_event must never block the caller (nodes call it while
// holding their value lock, the database while holding its history's); a
// published event (seq > 0) is in the history when it is sent, so a session
// may read it from there; a session that cannot keep up drops itself.
class dh_session {
  public:
    virtual ~dh_session() = default;
    virtual void send_event(std::shared_ptr<const dh_event> event) = 0;
};

class dh_db_node : public std::enable_shared_from_this<dh_db_node> {
  public:
    explicit dh_db_node(const std::string& name);
    virtual ~dh_db_node() = default;
    dh_db_node(const dh_db_node&) = delete;
    dh_db_node& operator=(const dh_db_node&) = delete;

    const std::string& get_name() const noexcept { return name_; }

    // With 0, the node's full path ("data/photodiode/input/power"); with n > 0,
    // its last n segments. A node not yet in a database has its name as path.
    std::string get_path(unsigned int level) const;

    // The database the node was added to; null until then and after the
    // database is destroyed.
    dh_db* get_db() const noexcept { return db_.load(std::memory_order_acquire); }

    // Poll interval in milliseconds; 0 means the node is not polled. Set by a
    // value group (dh::api::value_group::add_value).
    unsigned int get_poll_interval() const noexcept {
        return poll_interval_.load(std::memory_order_relaxed);
    }
    void set_poll_interval(unsigned int ms) noexcept {
        poll_interval_.store(ms, std::memory_order_relaxed);
    }

  private:
    friend class dh_db;
    const std::string name_;
    std::string parent_path_;  // written once, before db_ is published
    std::atomic<dh_db*> db_{nullptr};
    std::atomic<unsigned int> poll_interval_{0};
};

// A node with the operations the API server calls. The base bodies of get,
// set, run and reset fail with dh_error operation_not_supported_code, which
// the server answers with 405.
class dh_db_leaf_node : public dh_db_node {
  public:
    explicit dh_db_leaf_node(const std::string& name) : dh_db_node(name) {}
    ~dh_db_leaf_node() override = default;

    // The node's last published change as a history entry
    // {"seq", "time", "path", "value" | "error"}; null when it has none.
    virtual dh_json_value export_history_entry(dh_json_allocator& alloc) const;
    // Adds the member named `path` holding the node's value to `out`.
    virtual void get(const std::string& path, dh_json_allocator& alloc, dh_json_value& out);
    virtual void set(const std::string& path, const dh_json_value& value);
    virtual void run(const std::string& path, const dh_json_value& arg, dh_json_allocator& alloc,
                     dh_json_value& out);
    virtual void reset();
    // Called once per interval by the node's value group; `forced` is false
    // for a regular cycle.
    virtual void periodic_task(bool forced);
    virtual bool subscription_supported();
    // `lock` is the session's subscription lock, held by the caller; nodes
    // pass it on to the base and do not touch it otherwise.
    virtual void subscribe(std::shared_ptr<dh_session> session, const std::string& path,
                           dh_json_allocator& alloc, dh_json_value& out,
                           std::unique_lock<std::recursive_mutex>& lock);
    virtual void unsubscribe(std::shared_ptr<dh_session> session);
    virtual std::string get_info();
    // Description object; the base gives {"path": full path}.
    virtual dh_json_value get_info(dh_json_allocator& alloc);
    // True when an operation may call into the owner (and so block on
    // hardware): the server then runs it off the network threads.
    virtual bool accesses_owner() = 0;
    // True when a write is a run() whose `out` is the answer.
    virtual bool write_returns_response() const;

    // The identity of the lane the node's operations run in (empty for a node
    // without an owner): its owner's, or one the owner names for the node's
    // function when that function uses hardware of its own (pins beside a
    // serial line). The server runs the operations of one lane one at a time,
    // so a device that hangs holds up only its own nodes. Held weakly, like
    // the owner itself.
    const std::weak_ptr<const void>& owner_identity() const noexcept { return owner_identity_; }

  protected:
    // Called by the constructors of the kinds bound to an owner, with the
    // identity of the lane the node's function runs in (the owner, or another
    // object the owner names for hardware of its own).
    void set_owner_identity(std::weak_ptr<const void> owner) noexcept {
        owner_identity_ = std::move(owner);
    }

  private:
    std::weak_ptr<const void> owner_identity_;
};

// A leaf with subscribers and change events.
class dh_db_event_node : public dh_db_leaf_node {
  public:
    explicit dh_db_event_node(const std::string& name) : dh_db_leaf_node(name) {}
    ~dh_db_event_node() override = default;

    dh_json_value export_history_entry(dh_json_allocator& alloc) const override;
    void get(const std::string& path, dh_json_allocator& alloc, dh_json_value& out) override;
    void set(const std::string& path, const dh_json_value& value) override;
    bool subscription_supported() override;
    void subscribe(std::shared_ptr<dh_session> session, const std::string& path,
                   dh_json_allocator& alloc, dh_json_value& out,
                   std::unique_lock<std::recursive_mutex>& lock) override;
    void unsubscribe(std::shared_ptr<dh_session> session) override;
    // The base members plus "subscribers": the number of live subscribers.
    dh_json_value get_info(dh_json_allocator& alloc) override;

    std::size_t subscriber_count() const;
    // Error events sent so far (send_error_event).
    std::uint64_t error_events() const noexcept { return error_events_.load(); }

    // Bytes held by the document of the last published change; it does not
    // grow with the number of changes published.
    std::size_t retained_bytes() const;

    // {"event": "valueChanged", "path": path, "seq": 0, "time": now}; the
    // caller adds "value".
    dh_json_document create_value_changed_event(std::string&& path) const;
    // {"event": "error", "path": path, "seq": 0, "time": now, "error": {...}}
    dh_json_document create_error_event(std::string&& path, const dh::api::dh_error& error) const;

    // Sends to every subscriber. With snapshot false (what nodes pass) the
    // event takes the database's next sequence number, enters its history in
    // the same step and becomes the node's last published change.
    void send_event_impl(dh_json_document&& doc, bool snapshot);
    // Sends to one session. With snapshot true (what nodes pass) the event
    // carries no "seq" and is not recorded.
    void send_event_to_session_impl(dh_json_document&& doc, bool snapshot,
                                    const std::shared_ptr<dh_session>& session);
    // An error event with the node's full path to every subscriber; it enters
    // the history.
    void send_error_event(const dh::api::dh_error& error);

  private:
    std::shared_ptr<const dh_event> make_event(dh_json_document& doc) const;
    void send_to_subscribers(const std::shared_ptr<const dh_event>& event);

    mutable std::mutex subscribers_mutex_;
    std::map<const dh_session*, std::weak_ptr<dh_session>> subscribers_;

    // The last change, in a pool of its own sized for one event: a
    // document's pool takes 64 KiB at its first value, and this one lives
    // until the next change, wherever the heap put it.
    struct last_change {
        static constexpr std::size_t pool_chunk = 512;
        dh_json_allocator pool{pool_chunk};
        dh_json_value value;
    };
    mutable std::mutex last_mutex_;
    std::unique_ptr<last_change> last_published_;  // null until the first broadcast
    std::atomic<std::uint64_t> error_events_{0};
};

class dh_db {
  public:
    static constexpr std::size_t default_history_capacity = 1000;

    struct history_entry {
        std::uint64_t seq;
        std::string path;
        std::string json;  // {"path", "seq", "time", "value" | "error"}
    };

    // The history's slots are taken here, once: its memory does not grow
    // with uptime.
    explicit dh_db(std::size_t history_capacity = default_history_capacity);

    // 16 hexadecimal digits chosen at random when the database is made: tells
    // one run's sequence numbers from another's.
    const std::string& run_id() const noexcept { return run_id_; }
    ~dh_db();
    dh_db(const dh_db&) = delete;
    dh_db& operator=(const dh_db&) = delete;

    // "a/b/c" -> {"c", "a/b"}; "c" -> {"c", ""}.
    static std::pair<std::string, std::string> split_path(const std::string& path);

    // True for a non-empty path of non-empty segments, none "." or "..".
    static bool valid_path(const std::string& path);

    // Adds `node` as parent_path + "/" + its name. Throws dh_error -22 for an
    // invalid path and -17 when the path is taken or the node is already in a
    // database.
    void add_node(const std::string& parent_path, std::shared_ptr<dh_db_leaf_node> node);

    std::shared_ptr<dh_db_leaf_node> find_node(const std::string& path) const;

    // Nodes whose path equals `prefix` or lies under it ("data" and "data/"
    // both give everything under data/); an empty prefix gives every node.
    // Sorted by path.
    std::vector<std::shared_ptr<dh_db_leaf_node>> list_nodes(const std::string& prefix) const;

    static bool path_under(const std::string& path, const std::string& prefix);

    std::uint64_t next_sequence() noexcept { return ++sequence_; }
    std::uint64_t last_sequence() const noexcept { return sequence_.load(); }

    // Takes the next sequence number, has `make(seq)` write the event, records
    // it and has `send(event)` hand it to the subscribers, in one step under
    // the history's lock: the history never holds a number before every
    // lower one, and an event is in the history before any session hears of
    // it. `make` may return null (nothing recorded or sent). Returns the
    // number taken.
    template <typename Make, typename Send>
    std::uint64_t publish(Make&& make, Send&& send);
    // Records the node's last published change (export_history_entry). The
    // oldest entries go once the capacity is reached.
    void append_to_history(const std::shared_ptr<dh_db_node>& node);

    // Kept entries with seq > since, under `prefix` (as for list_nodes), in
    // sequence order.
    std::vector<history_entry> history_since(std::uint64_t since, const std::string& prefix) const;
    // Up to `max` kept events with seq > since, in order, appended to `out`.
    // Returns the number of the oldest kept event (0: none kept).
    std::uint64_t events_after(std::uint64_t since, std::size_t max,
                               std::vector<std::shared_ptr<const dh_event>>& out) const;
    std::size_t history_capacity() const noexcept { return history_capacity_; }
    // The highest number of an entry that left the history (or never entered
    // it for want of room); 0 while none did. A reader that has seen up to N
    // < evicted_through() cannot get everything after N any more.
    std::uint64_t evicted_through() const noexcept { return evicted_through_.load(); }

  private:
    void record_locked(std::shared_ptr<const dh_event> event);
    // The i-th kept entry, oldest first.
    std::shared_ptr<const dh_event>& history_at(std::size_t i) noexcept {
        return history_[(history_head_ + i) % history_.size()];
    }
    const std::shared_ptr<const dh_event>& history_at(std::size_t i) const noexcept {
        return history_[(history_head_ + i) % history_.size()];
    }
    // Index of the first kept entry with seq > since.
    std::size_t first_after_locked(std::uint64_t since) const noexcept;

    const std::string run_id_;
    mutable std::shared_mutex nodes_mutex_;
    std::map<std::string, std::shared_ptr<dh_db_leaf_node>> nodes_;

    std::atomic<std::uint64_t> sequence_{0};
    const std::size_t history_capacity_;
    mutable std::mutex history_mutex_;
    // A ring of history_capacity_ slots: history_size_ events from
    // history_head_ on, in sequence order.
    std::vector<std::shared_ptr<const dh_event>> history_;
    std::size_t history_head_ = 0;
    std::size_t history_size_ = 0;
    // Written under history_mutex_; read without it.
    std::atomic<std::uint64_t> evicted_through_{0};
};

template <typename Make, typename Send>
std::uint64_t dh_db::publish(Make&& make, Send&& send) {
    std::lock_guard lock(history_mutex_);
    const std::uint64_t seq = ++sequence_;
    std::shared_ptr<const dh_event> event = make(seq);
    if (event) {
        record_locked(event);
        send(event);
    }
    return seq;
}

// UTC time as ISO 8601 with milliseconds: "2026-12-16T13:56:27.123Z".
std::string dh_utc_timestamp();
