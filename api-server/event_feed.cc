/*
 * Merges a session's own messages with the history events of its followed paths into one ordered
 * stream for its writer. Producers only record work under the mutex, and a start_writer result
 * obliges the caller to start the writer, which then calls take until it returns something other
 * than items. writing_ tells producers whether a writer is active, and dirty_ tells a writer about
 * to stop that more has arrived. Once closed_ is set, nothing here clears it.
 */
#include "api-server/event_feed.hh"

#include <algorithm>

namespace dh_api_server {

event_feed::event_feed(const dh_db& db, std::size_t max_messages, std::size_t max_bytes,
                       std::uint64_t cursor)
    : db_(db), max_messages_(max_messages), max_bytes_(max_bytes), cursor_(cursor) {}

event_feed::push_result event_feed::start_locked() {
    // Set even while a writer runs: take reads the history unlocked, and a wake in that gap must
    // make it look again instead of going idle.
    dirty_ = true;
    if (writing_ || held_) return push_result::queued;
    writing_ = true;
    return push_result::start_writer;
}

event_feed::push_result event_feed::push(std::shared_ptr<const dh_event> message) {
    if (!message) return push_result::queued;
    std::lock_guard lock(mutex_);
    if (closed_) return push_result::closed;
    const std::size_t size = message->json.size();
    // A single message larger than max_bytes_ closes the feed even when the queue is empty.
    if (own_.size() + 1 > max_messages_ || own_bytes_ + size > max_bytes_) {
        closed_ = true;
        own_.clear();
        own_bytes_ = 0;
        return push_result::overflow;
    }
    own_bytes_ += size;
    // With last_sequence() at 7, the message goes out after event 7 and before event 8.
    own_.push_back({std::move(message), db_.last_sequence()});
    return start_locked();
}

event_feed::push_result event_feed::wake(std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    if (closed_) return push_result::closed;
    if (seq > cursor_ && (oldest_unsent_ == 0 || seq < oldest_unsent_)) oldest_unsent_ = seq;
    newest_woken_ = std::max(newest_woken_, seq);
    // As many events published since the oldest one not sent as a session may
    // have waiting: a subscriber that does not keep up goes.
    if (oldest_unsent_ != 0 && seq - oldest_unsent_ >= max_messages_) {
        // With max_messages_ at 100 and oldest_unsent_ at 50, a wake for 149 still passes and one
        // for 150 ends here.
        closed_ = true;
        own_.clear();
        own_bytes_ = 0;
        return push_result::overflow;
    }
    return start_locked();
}

void event_feed::follow(const std::string& path, std::uint64_t from) {
    std::lock_guard lock(mutex_);
    following_[path] = from;
}

void event_feed::unfollow(const std::string& path) {
    std::lock_guard lock(mutex_);
    following_.erase(path);
}

void event_feed::resume_from(std::uint64_t after) {
    std::lock_guard lock(mutex_);
    cursor_ = after;
}

void event_feed::expect(std::uint64_t first, std::uint64_t last) {
    std::lock_guard lock(mutex_);
    // The range is measured against cursor_, so resume_from has to come first. No writer is
    // started here.
    if (first <= cursor_ || first > last) return;
    if (oldest_unsent_ == 0 || first < oldest_unsent_) oldest_unsent_ = first;
    newest_woken_ = std::max(newest_woken_, last);
}

void event_feed::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

event_feed::push_result event_feed::release(std::shared_ptr<const dh_event> first) {
    std::lock_guard lock(mutex_);
    held_ = false;
    if (closed_) return push_result::closed;
    if (first) {
        own_bytes_ += first->json.size();
        // The 0 sorts it before any numbered event. Its bytes are counted, but the queue limits
        // are not applied.
        own_.push_front({std::move(first), 0});
    }
    return start_locked();
}

void event_feed::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    own_.clear();
    own_bytes_ = 0;
    following_.clear();
}

bool event_feed::wants_locked(const dh_event& event) const {
    const auto it = following_.find(event.path);
    return it != following_.end() && event.seq > it->second;
}

event_feed::take_result event_feed::take(std::vector<item>& out, std::size_t max_items,
                                         std::size_t max_bytes) {
    out.clear();
    // With zero items allowed, full() would hold at once and the loop could never progress.
    max_items = std::max<std::size_t>(1, max_items);
    std::vector<std::shared_ptr<const dh_event>> events;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closed_) {
            writing_ = false;
            return take_result::closed;
        }
        if (held_) {
            writing_ = false;
            return take_result::idle;
        }
        dirty_ = false;
        const std::uint64_t cursor = cursor_;
        lock.unlock();
        events.clear();
        // The history's lock is taken alone, never under this feed's.
        const std::uint64_t oldest = db_.events_after(cursor, max_items, events);
        lock.lock();
        if (closed_) continue;
        // If event 40 is still unsent and the history now starts at 45, event 40 can no longer be
        // delivered.
        if (oldest_unsent_ != 0 && (oldest == 0 || oldest > oldest_unsent_)) {
            closed_ = true;
            writing_ = false;
            own_.clear();
            own_bytes_ = 0;
            return take_result::lost;
        }
        std::size_t bytes = 0;
        // Checked before an item is added, so the last one may overshoot: with max_bytes at 1000
        // and 900 taken, a 500-byte item still goes out.
        const auto full = [&] { return out.size() >= max_items || bytes >= max_bytes; };
        const auto send_own = [&] {
            bytes += own_.front().message->json.size();
            own_bytes_ -= own_.front().message->json.size();
            out.push_back({std::move(own_.front().message), false});
            own_.pop_front();
        };
        bool stopped = false;
        for (const auto& event : events) {
            // Messages of this session that were queued before the event.
            while (!own_.empty() && own_.front().after < event->seq && !full()) send_own();
            if (full()) {
                stopped = true;
                break;
            }
            // Moves past events of other paths too, so they are not read again.
            cursor_ = event->seq;
            // Only the lowest and highest woken numbers are kept. After wakes for 5 and 9, passing
            // 5 leaves 6 as a cautious lower bound, and passing 9 resets it to 0.
            if (oldest_unsent_ != 0 && cursor_ >= oldest_unsent_)
                oldest_unsent_ = newest_woken_ > cursor_ ? cursor_ + 1 : 0;
            if (wants_locked(*event)) {
                bytes += event->json.size();
                out.push_back({event, true});
            }
        }
        // At the history's end: the rest of this session's own messages.
        if (!stopped && events.size() < max_items)
            while (!own_.empty() && !full()) send_own();
        if (!out.empty()) return take_result::items;
        // A full batch may have held only other paths' events, with wanted ones behind it, so
        // going idle needs a short batch and no new work.
        if (stopped || events.size() >= max_items || dirty_ || !own_.empty()) continue;
        writing_ = false;
        return take_result::idle;
    }
}

}  // namespace dh_api_server
