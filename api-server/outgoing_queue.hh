// Bounded queue of a session's outgoing messages.
//
// Producers are nodes publishing events (any thread, often while holding their
// value lock) and the session itself (answers, pings); they never wait beyond
// a short critical section. One writer on the session's executor takes the
// messages one at a time. A push beyond the limits closes the queue: the
// session is then disconnected, its client catches up through the history.
#pragma once

#include "platform/dh_api/dh_db.hh"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dh_api_server {

// An event, shared by every session it is queued on, or a ready text
// (answer, comment, header) in the json of an event of its own. Kept to one
// pointer: a burst to many subscribers queues up to each one's limit of
// them.
struct outgoing_message {
    std::shared_ptr<const dh_event> event;
    bool raw() const noexcept { return event && event->ready_text; }
    std::size_t size() const noexcept { return event ? event->json.size() : 0; }

    static outgoing_message text(std::string text) {
        auto e = std::make_shared<dh_event>();
        e->json = std::move(text);
        e->ready_text = true;
        return {std::move(e)};
    }
};
static_assert(sizeof(outgoing_message) == sizeof(std::shared_ptr<const dh_event>));

class outgoing_queue {
  public:
    enum class push_result {
        start_writer,  // queued; the writer was idle and must be started
        queued,        // queued behind a running (or held) writer
        overflow,      // over a limit: the queue is now closed
        closed,        // dropped: the queue was closed before
    };

    outgoing_queue(std::size_t max_messages, std::size_t max_bytes)
        : max_messages_(max_messages), max_bytes_(max_bytes) {}

    push_result push(outgoing_message message);

    // Writer side: the next message, or false when the queue is empty (the
    // writer then stops until push() says start_writer again).
    bool take(outgoing_message& message);

    // While held, pushes queue up but do not start the writer.
    void hold();
    // Ends the hold: puts `front` before the held messages, keeps only held
    // messages that `keep` accepts. The whole must fit the limits, else the
    // queue closes (overflow). start_writer when the writer must be started.
    push_result release(std::vector<outgoing_message> front,
                        const std::function<bool(const outgoing_message&)>& keep);

    // Drops every message and refuses further pushes.
    void close();

    std::size_t size() const;
    std::size_t bytes() const;

  private:
    const std::size_t max_messages_;
    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::deque<outgoing_message> messages_;
    std::size_t bytes_ = 0;
    bool writing_ = false;
    bool held_ = false;
    bool closed_ = false;
};

}  // namespace dh_api_server
