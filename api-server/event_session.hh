// What WebSocket and SSE sessions share: the feed their writer reads (the
// history's events of the session's paths, and the session's own bounded
// queue of answers and snapshots), and the session's subscriptions.
//
// Lifetime: owned by shared pointers (the session's pending handlers, worker
// jobs); nodes hold it by weak pointer only. Subscriptions end with end():
// every subscribed node is told to unsubscribe. Threading: send_event() and
// subscribe() are called from any thread; the derived session writes on its
// own executor.
#pragma once

#include "api-server/api_ops.hh"
#include "api-server/event_feed.hh"
#include "api-server/server_context.hh"
#include "platform/dh_api/dh_db.hh"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dh_api_server {

class event_session : public dh_session,
                      public closable,
                      public std::enable_shared_from_this<event_session> {
  public:
    event_session(server_context& ctx, const char* kind);
    ~event_session() override;

    void send_event(std::shared_ptr<const dh_event> event) override;

    // Subscribes this session to `node` (the node sends its snapshot through
    // send_event). The result is what the node filled into `out`. Runs on a
    // worker thread when the node accesses its owner.
    api_result subscribe(const std::shared_ptr<dh_db_leaf_node>& node, const std::string& path);
    api_result unsubscribe(const std::shared_ptr<dh_db_leaf_node>& node, const std::string& path);

  protected:
    // Queues a ready text (answer, comment).
    void send_text(std::string text);
    // A resumed stream: starts after `after` in the history, takes no
    // snapshots. Before any subscription.
    void resume_from(std::uint64_t after);
    // The sequence number a resumed stream started after; empty for a fresh
    // one.
    std::optional<std::uint64_t> resumed_after() const {
        if (!resuming_.load()) return std::nullopt;
        return resume_after_;
    }
    // The writer must be started on the session's executor.
    virtual void start_writer() = 0;
    // The queue overflowed: the session must disconnect.
    virtual void queue_overflowed() = 0;

    // Ends the session once: closes the queue and unsubscribes everything.
    // Returns false when it had ended before.
    bool end();
    bool ended() const noexcept { return ended_.load(); }
    void log_overflow();

    void handle_push(event_feed::push_result result);
    // Logs a session that fell behind what the history holds.
    void log_lost();

    server_context& ctx_;
    const char* const kind_;
    const std::uint64_t id_;
    connection_slot slot_;
    event_feed feed_;

  private:
    std::recursive_mutex subscription_mutex_;  // the lock nodes get in subscribe()
    std::map<std::string, std::shared_ptr<dh_db_leaf_node>> subscriptions_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> resuming_{false};
    std::uint64_t resume_after_ = 0;
};

}  // namespace dh_api_server
