// Periodic driver of polled nodes.
//
// A value group owns a thread that calls periodic_task(false) of every node
// added to it once per interval, in the order they were added. The thread
// starts with the group and is stopped and joined by stop() or the
// destructor; stop() interrupts the wait between cycles at once (a cycle in
// progress finishes first). A node that throws from periodic_task is logged
// and the cycle goes on.
#pragma once

#include "platform/dh_api/dh_db.hh"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dh::api {

class value_group {
  public:
    // interval_ms: the cycle period. start_delay_ms: wait before the first
    // cycle; 0 means one full interval. reserved: must be 0 (kept for
    // compatibility with older callers).
    value_group(unsigned int interval_ms, unsigned int start_delay_ms, unsigned int reserved);
    ~value_group();
    value_group(const value_group&) = delete;
    value_group& operator=(const value_group&) = delete;

    // Adds a node to the cycle. n = 0 leaves the node's poll interval at 0; n
    // >= 1 sets it to n times the group's interval (what polled nodes report
    // and use to decide on their hysteresis).
    void add_value(std::shared_ptr<dh_db_leaf_node> node, unsigned int n);

    // Runs one cycle on the calling thread (tests, and the group's thread).
    void run_cycle();

    // Number of completed cycles (both the thread's and run_cycle's).
    std::uint64_t cycles() const;

    void stop();
    // Tells the thread to stop without waiting for it: the wait between
    // cycles ends at once, a cycle in progress after the node it polls.
    void request_stop();

    unsigned int interval_ms() const noexcept { return interval_ms_; }
    std::size_t size() const;

  private:
    void thread_main();

    const unsigned int interval_ms_;
    const unsigned int start_delay_ms_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::uint64_t cycles_ = 0;
    std::vector<std::shared_ptr<dh_db_leaf_node>> nodes_;
    std::mutex cycle_mutex_;  // one cycle at a time
    std::thread thread_;
};

}  // namespace dh::api
