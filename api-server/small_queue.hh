// A first-in first-out queue in a vector, for queues that are empty most of
// the time and held by every session: an empty one owns no memory (a
// std::deque allocates a block of 512 bytes at construction), and the room
// it took is given back whenever it runs empty.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace dh_api_server {

template <class T>
class small_queue {
  public:
    bool empty() const noexcept { return head_ == items_.size(); }
    std::size_t size() const noexcept { return items_.size() - head_; }
    T& front() { return items_[head_]; }

    void push_back(T item) { items_.push_back(std::move(item)); }
    void push_front(T item) {
        if (head_ > 0)
            items_[--head_] = std::move(item);
        else
            items_.insert(items_.begin(), std::move(item));
    }
    void pop_front() {
        items_[head_++] = T{};
        if (empty()) {
            clear();
        } else if (head_ >= 32 && 2 * head_ >= items_.size()) {
            // The taken half goes, so the vector stays within twice the size.
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() noexcept {
        items_ = {};
        head_ = 0;
    }

  private:
    std::vector<T> items_;
    std::size_t head_ = 0;
};

}  // namespace dh_api_server
