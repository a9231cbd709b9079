// Lanes of the worker pool: node operations that may block on hardware run
// here, grouped by the node's owner (the object whose functions the node
// calls). Each lane runs at most `lane_threads` operations at once and queues
// at most `queue_limit` more, so an owner whose device hangs holds up its own
// nodes and a bounded share of the pool, never every worker. A read of a node
// that is already queued or running joins it and gets its result.
//
// Lifetime: owned by the server context; clear() drops queued operations
// once the pool has been joined. Threading: submit() is callable from any
// thread; `done` callbacks run on a pool thread.
#pragma once

#include "platform/dh_api/server/api_ops.hh"

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace dh_api_server {

class owner_lanes {
  public:
    using work_fn = std::function<api_result()>;
    using done_fn = std::function<void(const api_result&)>;

    enum class submitted {
        queued,  // runs when the lane has a free thread
        joined,  // a read of the same node was on its way: `done` gets its result
        full,    // the lane's queue is full: nothing runs, `done` is not called
    };

    owner_lanes(boost::asio::thread_pool& pool, std::size_t lane_threads, std::size_t queue_limit);

    // Runs `work` in the lane of `owner`, then `done` with its result.
    // `join_key`: operations with the same non-null key share one run while
    // the first is queued or running (reads of one node). `bounded` false
    // skips the queue limit (clean-up that must not be lost).
    submitted submit(const std::weak_ptr<const void>& owner, const void* join_key, work_fn work,
                     done_fn done, bool bounded = true);

    // Shutdown: operations that have not started are dropped (their `done` is
    // not called) and submit() refuses new ones as full; running
    // ones finish. Call before joining the pool, so that the join waits for
    // the running operations alone.
    void stop();
    // Accepts operations again after stop() (a new serving run).
    void resume();

    // Drops every queued operation (after the pool has stopped).
    void clear();

    // Figures for tests: operations waiting in the lane of `owner`, and how
    // many run right now.
    std::size_t queued(const std::weak_ptr<const void>& owner) const;
    std::size_t running(const std::weak_ptr<const void>& owner) const;

  private:
    struct task {
        work_fn work;
        std::vector<done_fn> waiters;
        const void* join_key = nullptr;
    };
    struct lane {
        std::deque<std::shared_ptr<task>> queue;
        std::size_t running = 0;  // pool threads started on the lane
        std::size_t busy = 0;     // of those, the ones running a task now
    };
    using lane_map = std::map<std::weak_ptr<const void>, lane, std::owner_less<>>;

    // Starts a pool thread on the lane; the caller holds mutex_.
    void start_one(const std::weak_ptr<const void>& owner, lane& l);
    void run_lane(const std::weak_ptr<const void>& owner);

    boost::asio::thread_pool& pool_;
    const std::size_t lane_threads_;
    const std::size_t queue_limit_;
    mutable std::mutex mutex_;
    lane_map lanes_;
    std::map<const void*, std::shared_ptr<task>> joinable_;
    bool stopping_ = false;
};

}  // namespace dh_api_server
