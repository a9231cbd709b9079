// Lanes of node operations that may block on hardware, one per device: the
// operations of one owner (the object whose functions the node calls, or the
// lane a node was given) run one at a time, in the order they arrived, on the
// lane's own thread. A device does one thing at a time; so do its operations,
// and a write sent before a read is applied before it.
//
// - A read joins a read of the same node that is queued and has not started;
//   one that has started may have read the device before a write that came
//   after it, so a later read queues anew.
// - An operation whose client has gone before it starts is dropped, never
//   run (a write the client gave up on is not applied later).
// - While the lane's line is known not to answer (see `answering_fn`), the
//   operation running probes it and every other one, queued or arriving,
//   is answered at once with 503 -5: nobody waits for more than one give-up.
// - Each lane queues at most `queue_limit` operations; past that, 503 -5.
//   The reads joined to a queued one are not counted (they cost no exchange,
//   and each live one holds its client's connection), but those whose
//   clients have gone are dropped as the list grows.
//
// A lane's thread starts with its first operation and ends when the lane has
// been idle for a while, or at stop(). Lifetime: owned by the server context.
// Threading: submit() is callable from any thread; `done` callbacks run on
// the lane's thread (or on the caller's, for an operation refused at once).
#pragma once

#include "api-server/api_ops.hh"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dh_api_server {

// How owner_lanes::submit treats one operation.
struct lane_submit_options {
    // false skips the queue limit and the line's state (clean-up that
    // must not be lost).
    bool bounded = true;
    // false: the operation makes no exchange on the lane's line (a
    // subscription, which reads what the node keeps), so a line that
    // does not answer does not refuse it; it still runs in its turn.
    bool needs_line = true;
    // From the Unix socket: may use the quarter of the queue kept for
    // such operations; the others (TCP) fill three quarters at most.
    bool reserved_share = false;
};

class owner_lanes {
  public:
    using lane_key = std::weak_ptr<const void>;
    using work_fn = std::function<api_result()>;
    using done_fn = std::function<void(const api_result&)>;
    // True once the operation's client has gone (its connection closed).
    using gone_fn = std::function<bool()>;
    // False while the line of a lane is known not to answer.
    using answering_fn = std::function<bool(const lane_key&)>;

    enum class submitted {
        queued,       // runs when the operations before it have run
        joined,       // a queued read of the same node gives `done` its result
        full,         // the lane's queue is full: nothing runs, `done` is not called
        unavailable,  // the lane's line does not answer and a probe is under way:
                      // nothing runs, `done` is not called
    };

    owner_lanes(std::size_t queue_limit, answering_fn answering,
                std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
    ~owner_lanes();
    owner_lanes(const owner_lanes&) = delete;
    owner_lanes& operator=(const owner_lanes&) = delete;

    using submit_options = lane_submit_options;

    // Runs `work` in `lane`, then `done` with its result. `path`: the node
    // the operation is about, for the answers of refused operations.
    // `join_key`: reads with the same non-null key share one run while the
    // first is queued. `gone`: asked before the operation starts.
    submitted submit(const lane_key& lane, const std::string& path, const void* join_key,
                     work_fn work, done_fn done, gone_fn gone = {}, submit_options options = {});

    // Shutdown: queued operations are dropped (their `done` is not called),
    // submit() refuses new ones as full, and the lanes' threads end once
    // their running operation has. stop() does not wait for that: a device
    // that does not answer must not hold up the rest of the shutdown.
    void stop();
    // Waits for the threads of the lanes stopped so far (the destructor
    // does it too).
    void join();
    // Accepts operations again after stop() (a new serving run).
    void resume();

    // Figures for tests: operations waiting in `lane`, whether one runs
    // there now, and the lane threads that exist.
    std::size_t queued(const lane_key& lane) const;
    std::size_t running(const lane_key& lane) const;
    std::size_t threads() const;
    // Operations waiting in every lane.
    std::size_t waiting() const;

  private:
    struct waiter {
        done_fn done;
        gone_fn gone;
    };
    struct task {
        work_fn work;
        std::vector<waiter> waiters;
        const void* join_key = nullptr;
        std::string path;
        bool needs_line = true;
        std::size_t prune_at = 0;  // waiters when those of gone clients go
    };
    struct lane {
        lane_key key;
        std::deque<std::shared_ptr<task>> queue;
        bool busy = false;     // running a task now
        bool stopped = false;  // told to end after its running task
        bool ended = false;    // its thread has left its loop
        std::condition_variable wake;
        std::thread thread;
    };
    using lane_map = std::map<lane_key, std::shared_ptr<lane>, std::owner_less<>>;

    void run_lane(const std::shared_ptr<lane>& l);
    // Removes the lanes whose threads have ended; the caller holds mutex_ and
    // joins the threads returned after releasing it.
    std::vector<std::thread> reap_locked();
    // Takes the queued tasks of `l` (with `line_only`, those that need the
    // line) out of its queue and the join table; the caller holds mutex_.
    std::deque<std::shared_ptr<task>> take_queue_locked(lane& l, bool line_only = false);

    const std::size_t queue_limit_;
    const answering_fn answering_;
    const std::chrono::milliseconds idle_exit_;
    mutable std::mutex mutex_;
    lane_map lanes_;
    std::vector<std::shared_ptr<lane>> stopped_;  // to be joined
    std::map<const void*, std::shared_ptr<task>> joinable_;
    bool stopping_ = false;
};

// The answer of an operation refused because its device's line does not
// answer, or because its lane is full.
api_result line_not_answering(const std::string& path);
api_result lane_full(const std::string& path, std::size_t limit);

}  // namespace dh_api_server
