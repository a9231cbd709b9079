// What a WebSocket or SSE session has to send, read from the one event log.
//
// Published events are not queued per session: they are in the database's
// history, serialised once. A session keeps a cursor (the last number it has
// dealt with) and the numbers from which each subscribed path counts; its
// writer reads the history from the cursor and sends the events of its
// paths. Only what belongs to this session alone is queued here: answers,
// snapshots, comments, a stream's header. Each such message carries the
// history's newest number when it was queued, and goes out after the events
// up to that number, so a session sees things in the order they happened
// (a write's change event before the write's answer, a node's snapshot
// before its later changes).
//
// A session that falls behind what the history still holds of its paths,
// or whose own queue passes its limits, is disconnected; its client catches
// up through the history or SSE's Last-Event-ID.
//
// Threading: wake() and push() are called from any thread (nodes publish
// while holding their locks) and only take this feed's short lock; take()
// runs on the session's writer, one at a time.
#pragma once

#include "api-server/small_queue.hh"
#include "platform/dh_api/dh_db.hh"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dh_api_server {

class event_feed {
  public:
    enum class push_result {
        start_writer,  // the writer was idle and must be started
        queued,        // the running (or held) writer will take it
        overflow,      // over a limit: the feed is now closed
        closed,        // dropped: the feed was closed before
    };

    // One message to send: an event from the history (`published`), or a
    // message of this session alone.
    struct item {
        std::shared_ptr<const dh_event> event;
        bool published = false;
    };

    enum class take_result {
        items,  // `out` holds what to send next
        idle,   // nothing to send: the writer stops until start_writer
        lost,   // events of the session's paths left the history unsent
        closed,
    };

    // `cursor`: the history's number the session starts after.
    event_feed(const dh_db& db, std::size_t max_messages, std::size_t max_bytes,
               std::uint64_t cursor);

    // A message of this session alone (answer, snapshot, comment).
    push_result push(std::shared_ptr<const dh_event> message);
    // An event numbered `seq` of one of the session's nodes is in the history.
    push_result wake(std::uint64_t seq);

    // Events of `path` with numbers above `from` are the session's.
    void follow(const std::string& path, std::uint64_t from);
    void unfollow(const std::string& path);

    // Starts after `after` instead (a resumed stream).
    void resume_from(std::uint64_t after);
    // The session's events numbered `first` to `last` are in the history and
    // must still be there when the writer reads them (a resumed backlog).
    void expect(std::uint64_t first, std::uint64_t last);

    // While held, nothing starts the writer (a stream being set up).
    void hold();
    // Ends the hold; `first` (if any) goes out before everything else.
    push_result release(std::shared_ptr<const dh_event> first);

    // The next items to send, at most `max_items` of them and about
    // `max_bytes`.
    take_result take(std::vector<item>& out, std::size_t max_items, std::size_t max_bytes);

    // Drops everything and refuses further pushes.
    void close();

  private:
    struct own_message {
        std::shared_ptr<const dh_event> message;
        std::uint64_t after;  // goes out after the events up to this number
    };
    bool wants_locked(const dh_event& event) const;
    push_result start_locked();

    const dh_db& db_;
    const std::size_t max_messages_;
    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    small_queue<own_message> own_;
    std::size_t own_bytes_ = 0;
    std::map<std::string, std::uint64_t, std::less<>> following_;
    std::uint64_t cursor_;
    // The lowest number a wake named that has not been sent yet (0: none):
    // when the history no longer holds it, the session lost an event.
    std::uint64_t oldest_unsent_ = 0;
    std::uint64_t newest_woken_ = 0;
    bool dirty_ = false;    // something came since the writer last looked
    bool writing_ = false;  // the writer runs (or is about to)
    bool held_ = false;
    bool closed_ = false;
};

}  // namespace dh_api_server
