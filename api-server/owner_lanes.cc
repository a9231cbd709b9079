#include "api-server/owner_lanes.hh"

#include "common/thread_name.hh"
#include "platform/msg_log/msg_log.hh"

#include <algorithm>
#include <iterator>
#include <utility>

namespace dh_api_server {

namespace {

// True when every waiter's client has gone.
template <class Waiters>
bool all_gone(const Waiters& waiters) {
    return std::all_of(waiters.begin(), waiters.end(),
                       [](const auto& w) { return w.gone && w.gone(); });
}

template <class Waiters>
void deliver(const Waiters& waiters, const api_result& result) {
    for (const auto& w : waiters) {
        try {
            w.done(result);
        } catch (...) {
            const auto e = dh::api::to_dh_error();
            MSG_LOG(msg_log::error, "dh_api") << "Answer of a node operation failed: " << e.message
                                              << msg_log::getCodeTrace(__FILE__, __LINE__);
        }
    }
}

}  // namespace

api_result line_not_answering(const std::string& path) {
    return error_result(503, line_not_answering_error(path));
}

api_result lane_full(const std::string& path, std::size_t limit) {
    return error_result(
        503, dh::api::dh_error(-5, "The device of " + path + " is busy: " + std::to_string(limit) +
                                       " requests already wait for it"));
}

owner_lanes::owner_lanes(std::size_t queue_limit, answering_fn answering,
                         std::chrono::milliseconds idle_exit)
    : queue_limit_(queue_limit), answering_(std::move(answering)), idle_exit_(idle_exit) {}

owner_lanes::~owner_lanes() {
    stop();
    join();
}

owner_lanes::submitted owner_lanes::submit(const lane_key& key, const std::string& path,
                                           const void* join_key, work_fn work, done_fn done,
                                           gone_fn gone, submit_options options) {
    const bool bounded = options.bounded;
    const bool needs_line = options.needs_line;
    const std::size_t limit =
        options.reserved_share ? queue_limit_ : queue_limit_ - queue_limit_ / 4;
    std::vector<std::thread> finished;
    std::vector<waiter> left;  // let go outside the lock: they hold sessions
    const submitted outcome = [&] {
        std::lock_guard lock(mutex_);
        if (stopping_) return submitted::full;
        finished = reap_locked();
        waiter w{std::move(done), std::move(gone)};
        if (join_key != nullptr) {
            if (auto j = joinable_.find(join_key); j != joinable_.end()) {
                // The joined read is queued, so the lane is not idle: while
                // its line does not answer, a joiner is answered at once too.
                if (bounded && needs_line && answering_ && !answering_(key))
                    return submitted::unavailable;
                task& t = *j->second;
                // A client that leaves frees its connection, not its waiter:
                // those of clients gone are dropped as the list grows, so it
                // holds about twice the clients still waiting at most.
                if (t.waiters.size() >= t.prune_at) {
                    auto gone_end = std::stable_partition(
                        t.waiters.begin(), t.waiters.end(),
                        [](const waiter& x) { return !(x.gone && x.gone()); });
                    std::move(gone_end, t.waiters.end(), std::back_inserter(left));
                    t.waiters.erase(gone_end, t.waiters.end());
                    t.prune_at = std::max(queue_limit_, 2 * t.waiters.size());
                }
                t.waiters.push_back(std::move(w));
                return submitted::joined;
            }
        }
        auto it = lanes_.find(key);
        const bool idle = it == lanes_.end() || (!it->second->busy && it->second->queue.empty());
        if (bounded && needs_line && !idle && answering_ && !answering_(key))
            return submitted::unavailable;
        if (bounded && it != lanes_.end() && it->second->queue.size() >= limit)
            return submitted::full;
        if (it == lanes_.end()) {
            auto l = std::make_shared<lane>();
            l->key = key;
            it = lanes_.emplace(key, l).first;
            l->thread = std::thread([this, l] { run_lane(l); });
        }
        if (join_key == nullptr && it != lanes_.end()) {
            // The reads queued before this operation run before it: a read
            // that comes after it must not join them, or it could answer
            // what a node held before this write.
            for (const auto& queued : it->second->queue) {
                if (queued->join_key == nullptr) continue;
                auto j = joinable_.find(queued->join_key);
                if (j != joinable_.end() && j->second == queued) joinable_.erase(j);
            }
        }
        auto t = std::make_shared<task>();
        t->prune_at = queue_limit_;
        t->work = std::move(work);
        t->waiters.push_back(std::move(w));
        t->join_key = join_key;
        t->path = path;
        t->needs_line = needs_line;
        if (join_key != nullptr) joinable_[join_key] = t;
        it->second->queue.push_back(std::move(t));
        it->second->wake.notify_one();
        return submitted::queued;
    }();
    for (auto& t : finished) t.join();
    return outcome;
}

std::deque<std::shared_ptr<owner_lanes::task>> owner_lanes::take_queue_locked(lane& l,
                                                                              bool line_only) {
    std::deque<std::shared_ptr<task>> taken;
    if (line_only) {
        std::deque<std::shared_ptr<task>> kept;
        for (auto& t : l.queue) (t->needs_line ? taken : kept).push_back(std::move(t));
        l.queue.swap(kept);
    } else {
        taken.swap(l.queue);
    }
    for (const auto& t : taken) {
        if (t->join_key == nullptr) continue;
        auto j = joinable_.find(t->join_key);
        if (j != joinable_.end() && j->second == t) joinable_.erase(j);
    }
    return taken;
}

void owner_lanes::run_lane(const std::shared_ptr<lane>& l) {
    dh::name_this_thread("dh-lane");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (l->queue.empty() && !l->stopped) {
            // An idle lane ends its thread after a while; the next operation
            // starts another.
            if (!l->wake.wait_for(lock, idle_exit_,
                                  [&] { return l->stopped || !l->queue.empty(); })) {
                break;
            }
        }
        if (l->stopped) break;
        std::shared_ptr<task> t = std::move(l->queue.front());
        l->queue.pop_front();
        // From here on, a read of the same node queues anew: this one may
        // read the device before a write that arrives now.
        if (t->join_key != nullptr) {
            auto j = joinable_.find(t->join_key);
            if (j != joinable_.end() && j->second == t) joinable_.erase(j);
        }
        l->busy = true;
        lock.unlock();

        // Out of the queue and the join table, the task and its waiters are
        // this thread's alone.
        if (!all_gone(t->waiters)) {
            // execute() and the sessions' callbacks catch everything; a stray
            // exception must still not end the lane's thread.
            api_result result;
            try {
                result = t->work();
            } catch (...) {
                result = current_exception_result();
            }
            deliver(t->waiters, result);
        }
        t.reset();

        lock.lock();
        l->busy = false;
        if (!l->stopped && !l->queue.empty() && answering_ && !answering_(l->key)) {
            // The line gave up: the waiting operations are answered now, not
            // after a give-up each. The next one to arrive tries the line.
            // Subscriptions stay: they do not use it.
            auto failed = take_queue_locked(*l, true);
            lock.unlock();
            for (const auto& f : failed) deliver(f->waiters, line_not_answering(f->path));
            failed.clear();
            lock.lock();
        }
    }
    // The tasks (and the sessions their callbacks hold) go outside the lock.
    auto dropped = take_queue_locked(*l);
    l->ended = true;
    lock.unlock();
}

std::vector<std::thread> owner_lanes::reap_locked() {
    std::vector<std::thread> finished;
    for (auto it = lanes_.begin(); it != lanes_.end();) {
        if (it->second->ended) {
            finished.push_back(std::move(it->second->thread));
            it = lanes_.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}

void owner_lanes::stop() {
    std::vector<std::deque<std::shared_ptr<task>>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [key, l] : lanes_) {
            l->stopped = true;
            dropped.push_back(take_queue_locked(*l));
            l->wake.notify_all();
            stopped_.push_back(l);
        }
        lanes_.clear();
        joinable_.clear();
    }
    // The tasks (and the sessions their callbacks hold) go outside the lock.
}

void owner_lanes::join() {
    std::vector<std::shared_ptr<lane>> lanes;
    {
        std::lock_guard lock(mutex_);
        lanes.swap(stopped_);
    }
    for (auto& l : lanes) {
        if (!l->thread.joinable()) continue;
        if (l->thread.get_id() == std::this_thread::get_id())
            l->thread.detach();  // stopped from its own operation's answer
        else
            l->thread.join();
    }
}

void owner_lanes::resume() {
    std::lock_guard lock(mutex_);
    stopping_ = false;
}

std::size_t owner_lanes::queued(const lane_key& key) const {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(key);
    return it == lanes_.end() ? 0 : it->second->queue.size();
}

std::size_t owner_lanes::running(const lane_key& key) const {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(key);
    return it == lanes_.end() || !it->second->busy ? 0 : 1;
}

std::size_t owner_lanes::waiting() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, l] : lanes_) n += l->queue.size();
    return n;
}

std::size_t owner_lanes::threads() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lanes_.begin(), lanes_.end(),
                                                  [](const auto& e) { return !e.second->ended; }));
}

}  // namespace dh_api_server
