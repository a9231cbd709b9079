#include "api-server/outgoing_queue.hh"

namespace dh_api_server {

outgoing_queue::push_result outgoing_queue::push(outgoing_message message) {
    std::lock_guard lock(mutex_);
    if (closed_) return push_result::closed;
    const std::size_t size = message.size();
    if (messages_.size() + 1 > max_messages_ || bytes_ + size > max_bytes_) {
        closed_ = true;
        messages_.clear();
        bytes_ = 0;
        return push_result::overflow;
    }
    bytes_ += size;
    messages_.push_back(std::move(message));
    if (writing_ || held_) return push_result::queued;
    writing_ = true;
    return push_result::start_writer;
}

bool outgoing_queue::take(outgoing_message& message) {
    std::lock_guard lock(mutex_);
    if (closed_ || held_ || messages_.empty()) {
        writing_ = false;
        return false;
    }
    message = std::move(messages_.front());
    messages_.pop_front();
    bytes_ -= message.size();
    return true;
}

void outgoing_queue::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

outgoing_queue::push_result outgoing_queue::release(
    std::vector<outgoing_message> front, const std::function<bool(const outgoing_message&)>& keep) {
    std::lock_guard lock(mutex_);
    held_ = false;
    if (closed_) return push_result::closed;
    std::deque<outgoing_message> kept;
    bytes_ = 0;
    for (auto& m : front) {
        bytes_ += m.size();
        kept.push_back(std::move(m));
    }
    for (auto& m : messages_) {
        if (!keep || keep(m)) {
            bytes_ += m.size();
            kept.push_back(std::move(m));
        }
    }
    if (kept.size() > max_messages_ || bytes_ > max_bytes_) {
        closed_ = true;
        messages_.clear();
        bytes_ = 0;
        return push_result::overflow;
    }
    messages_ = std::move(kept);
    if (writing_ || messages_.empty()) return push_result::queued;
    writing_ = true;
    return push_result::start_writer;
}

void outgoing_queue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    messages_.clear();
    bytes_ = 0;
}

std::size_t outgoing_queue::size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

std::size_t outgoing_queue::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace dh_api_server
