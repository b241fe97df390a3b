#include "quorvelin/runtime/ring_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace quorvelin::runtime::detail {
namespace {

// Move-only, as the queued jobs are; a leaked or twice-freed item shows under the sanitizers.
using Item = std::unique_ptr<int>;

// Random pushes at both ends and takes from the front, through growth past the kept size,
// wrap-around and emptying, against std::deque.
TEST(RingQueue, KeepsOrderAtBothEndsThroughGrowthWrapAndEmptying) {
    std::mt19937 random(7);
    RingQueue<Item> ring;
    std::deque<int> model;
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        // Phases of filling (up to a few hundred items) and draining to empty.
        const bool filling = (step / 500) % 2 == 0;
        const unsigned roll = random() % 10;
        if (model.empty() || (filling ? roll < 7 : roll < 2)) {
            if (roll % 3 == 0) {
                ring.push_front(std::make_unique<int>(next));
                model.push_front(next);
            } else {
                ring.push_back(std::make_unique<int>(next));
                model.push_back(next);
            }
            ++next;
        } else {
            const Item taken = ring.take_front();
            ASSERT_EQ(*taken, model.front()) << "step " << step;
            model.pop_front();
        }
        ASSERT_EQ(ring.size(), model.size());
        ASSERT_EQ(ring.empty(), model.empty());
    }
    // What is still held goes with the queue, or with the queue it moved into.
    RingQueue<Item> moved(std::move(ring));
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(moved.size(), model.size());
    ring.push_back(std::make_unique<int>(-1));
    EXPECT_EQ(*ring.take_front(), -1);
}

}  // namespace
}  // namespace quorvelin::runtime::detail
