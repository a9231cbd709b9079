#include "api-server/small_queue.hh"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace {

// Against std::deque, through the compactions and the emptying.
TEST(SmallQueue, KeepsTheOrderOfADequeThroughAMixOfOperations) {
    dh_api_server::small_queue<int> q;
    std::deque<int> model;
    std::mt19937 random(7);  // NOLINT(cert-msc51-cpp): the same run every time
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        const auto what = random() % 10;
        if (what < 5) {
            q.push_back(next);
            model.push_back(next++);
        } else if (what == 5) {
            q.push_front(next);
            model.push_front(next++);
        } else if (!model.empty()) {
            ASSERT_EQ(q.front(), model.front()) << "step " << step;
            q.pop_front();
            model.pop_front();
        }
        ASSERT_EQ(q.size(), model.size());
        ASSERT_EQ(q.empty(), model.empty());
    }
    q.clear();
    EXPECT_TRUE(q.empty());
}

}  // namespace
