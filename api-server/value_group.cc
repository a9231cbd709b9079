#include "platform/dh_api/value_group.hh"

#include "common/thread_name.hh"
#include "platform/msg_log/msg_log.hh"

namespace dh::api {

value_group::value_group(unsigned int interval_ms, unsigned int start_delay_ms, unsigned int)
    : interval_ms_(interval_ms == 0 ? 1 : interval_ms), start_delay_ms_(start_delay_ms) {
    thread_ = std::thread([this] { thread_main(); });
}

value_group::~value_group() {
    stop();
}

void value_group::request_stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void value_group::stop() {
    request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void value_group::add_value(std::shared_ptr<dh_db_leaf_node> node, unsigned int n) {
    if (!node) return;
    if (n >= 1) node->set_poll_interval(n * interval_ms_);
    std::lock_guard lock(mutex_);
    nodes_.push_back(std::move(node));
}

std::size_t value_group::size() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

std::uint64_t value_group::cycles() const {
    std::lock_guard lock(mutex_);
    return cycles_;
}

void value_group::run_cycle() {
    std::lock_guard cycle(cycle_mutex_);
    std::vector<std::shared_ptr<dh_db_leaf_node>> nodes;
    {
        std::lock_guard lock(mutex_);
        nodes = nodes_;
    }
    for (const auto& node : nodes) {
        {
            // A stop ends the cycle between two nodes: with a device that
            // does not answer, each poll may take its whole time-out.
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        try {
            node->periodic_task(false);
        } catch (const std::exception& e) {
            MSG_LOG(msg_log::error, "value_group")
                << "periodic_task of " << node->get_path(0) << " threw: " << e.what()
                << msg_log::getCodeTrace(__FILE__, __LINE__);
        } catch (...) {
            MSG_LOG(msg_log::error, "value_group")
                << "periodic_task of " << node->get_path(0) << " threw an unknown exception"
                << msg_log::getCodeTrace(__FILE__, __LINE__);
        }
    }
    std::lock_guard lock(mutex_);
    ++cycles_;
}

void value_group::thread_main() {
    dh::name_this_thread("dh-values");
    using clock = std::chrono::steady_clock;
    auto next = clock::now() +
                std::chrono::milliseconds(start_delay_ms_ == 0 ? interval_ms_ : start_delay_ms_);
    while (true) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
        }
        run_cycle();
        next += std::chrono::milliseconds(interval_ms_);
        const auto now = clock::now();
        if (next < now) next = now;  // late: skip missed cycles rather than bursting
    }
}

}  // namespace dh::api
