/*
 * Groups submitted work by owner so that one owner's tasks occupy a limited number of pool
 * threads. submit() attaches a caller to a task already under way, refuses it, or queues it and,
 * while the lane has thread room, posts run_lane(), which drains the queue and hands each result
 * to the task's waiters. One mutex guards the lanes, the join table and the stop flag; work and
 * callbacks run outside it. stop() comes before joining the pool, clear() after it.
 */
#include "platform/dh_api/server/owner_lanes.hh"

#include "platform/msg_log/msg_log.hh"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <iterator>
#include <vector>

namespace dh_api_server {

// At least one thread per lane: with 0, submit() would never start a thread and queued tasks would
// stay put.
owner_lanes::owner_lanes(boost::asio::thread_pool& pool, std::size_t lane_threads,
                         std::size_t queue_limit)
    : pool_(pool),
      lane_threads_(std::max<std::size_t>(1, lane_threads)),
      queue_limit_(queue_limit) {}

owner_lanes::submitted owner_lanes::submit(const std::weak_ptr<const void>& owner,
                                           const void* join_key, work_fn work, done_fn done,
                                           bool bounded) {
    std::lock_guard lock(mutex_);
    if (stopping_) return submitted::full;
    if (join_key != nullptr) {
        if (auto it = joinable_.find(join_key); it != joinable_.end()) {
            // The joiner's own work is discarded, and the queue limit does not apply to it because
            // it adds no task.
            it->second->waiters.push_back(std::move(done));
            return submitted::joined;
        }
    }
    lane& l = lanes_[owner];
    // Threads started but not yet busy take queued tasks first: those tasks
    // are not waiting.
    const std::size_t waiting = l.queue.size() - std::min(l.queue.size(), l.running - l.busy);
    if (bounded && l.running >= lane_threads_ && waiting >= queue_limit_) {
        if (l.queue.empty() && l.running == 0) lanes_.erase(owner);
        return submitted::full;
    }
    auto t = std::make_shared<task>();
    t->work = std::move(work);
    t->waiters.push_back(std::move(done));
    t->join_key = join_key;
    if (join_key != nullptr) joinable_[join_key] = t;
    l.queue.push_back(std::move(t));
    if (l.running < lane_threads_) start_one(owner, l);
    return submitted::queued;
}

void owner_lanes::start_one(const std::weak_ptr<const void>& owner, lane& l) {
    ++l.running;
    // post() does not run the handler inside the call, so holding mutex_ here cannot deadlock with
    // run_lane(). The copied weak_ptr finds the lane even after the owner is gone, as the map
    // orders keys by ownership, not by the live object.
    boost::asio::post(pool_, [this, owner] { run_lane(owner); });
}

void owner_lanes::run_lane(const std::weak_ptr<const void>& owner) {
    for (;;) {
        std::shared_ptr<task> t;
        {
            std::lock_guard lock(mutex_);
            auto it = lanes_.find(owner);
            if (it == lanes_.end()) return;
            lane& l = it->second;
            // The empty check and the drop of running share one lock, so a concurrent submit()
            // either has its task taken by this thread or sees the lower count and starts another.
            if (l.queue.empty() || stopping_) {
                if (--l.running == 0) lanes_.erase(it);
                return;
            }
            t = std::move(l.queue.front());
            l.queue.pop_front();
            ++l.busy;
        }
        // execute() and the sessions' callbacks catch everything; a stray
        // exception must still not end the pool thread.
        api_result result;
        try {
            result = t->work();
        } catch (...) {
            result = current_exception_result();
        }
        std::vector<done_fn> waiters;
        {
            std::lock_guard lock(mutex_);
            // Ending the join and taking the waiters in one locked step means a concurrent read
            // either gets this result or starts a new run.
            if (t->join_key != nullptr) {
                auto it = joinable_.find(t->join_key);
                if (it != joinable_.end() && it->second == t) joinable_.erase(it);
            }
            waiters.swap(t->waiters);
            if (auto it = lanes_.find(owner); it != lanes_.end()) --it->second.busy;
        }
        for (auto& done : waiters) {
            try {
                done(result);
            } catch (...) {
                const auto e = dh::api::to_dh_error();
                MSG_LOG(msg_log::error, "dh_api")
                    << "Answer of a node operation failed: " << e.message
                    << msg_log::getCodeTrace(__FILE__, __LINE__);
            }
        }
    }
}

void owner_lanes::stop() {
    std::vector<std::shared_ptr<task>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto it = lanes_.begin(); it != lanes_.end();) {
            for (auto& t : it->second.queue) {
                if (t->join_key != nullptr) {
                    auto j = joinable_.find(t->join_key);
                    if (j != joinable_.end() && j->second == t) joinable_.erase(j);
                }
                dropped.push_back(std::move(t));
            }
            it->second.queue.clear();
            // Lanes with running threads stay, because run_lane() still has to count itself out
            // there and erases the lane with the last one.
            it = it->second.running == 0 ? lanes_.erase(it) : std::next(it);
        }
    }
    // The tasks (and the sessions their callbacks hold) go outside the lock.
}

void owner_lanes::resume() {
    std::lock_guard lock(mutex_);
    stopping_ = false;
}

void owner_lanes::clear() {
    lane_map lanes;
    std::map<const void*, std::shared_ptr<task>> joinable;
    {
        std::lock_guard lock(mutex_);
        lanes.swap(lanes_);
        joinable.swap(joinable_);
    }
    // The tasks (and the sessions their callbacks hold) go outside the lock.
}

std::size_t owner_lanes::queued(const std::weak_ptr<const void>& owner) const {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(owner);
    return it == lanes_.end() ? 0 : it->second.queue.size();
}

std::size_t owner_lanes::running(const std::weak_ptr<const void>& owner) const {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(owner);
    return it == lanes_.end() ? 0 : it->second.running;
}

}  // namespace dh_api_server
