#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/async_queue.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"
#include "runtime/runtimes.hpp"

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

template <class R>
class SyncTest : public ::testing::Test {};
TYPED_TEST_SUITE(SyncTest, testing::Runtimes, testing::RuntimeNames);

Task<void> yield_once() {
    co_await yield_now();
}

Task<void> critical(AsyncMutex& mutex, int id, std::vector<int>& log) {
    auto guard = co_await mutex.lock();
    log.push_back(id);
    co_await yield_now();
    co_await yield_now();
    log.push_back(-id);
}

TYPED_TEST(SyncTest, MutexIsExclusiveAndHandsOverInArrivalOrder) {
    auto runtime = TypeParam::make();
    AsyncMutex mutex;
    std::vector<int> log;
    for (int id = 1; id <= 3; ++id)
        runtime->spawn(critical(mutex, id, log));
    runtime->block_on(testing::settle());
    EXPECT_EQ(log, (std::vector<int>{1, -1, 2, -2, 3, -3}));
    EXPECT_FALSE(mutex.is_locked());
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
}

Task<void> lock_and_count(AsyncMutex& mutex, int& acquired) {
    auto guard = co_await mutex.lock();
    ++acquired;
}

// Runs once the racing waiter is queued: queues a second waiter behind it, hands the
// lock to the first and at once ends the race, destroying the first waiter.
Task<void> release_then_win(AsyncMutex::Guard guard, AsyncMutex& mutex, int& acquired) {
    co_await yield_now();
    current_scheduler().spawn(lock_and_count(mutex, acquired));
    co_await yield_now();
    guard.unlock();
}

TYPED_TEST(SyncTest, MutexWaiterDestroyedAfterTheHandOffPassesTheLockOn) {
    auto runtime = TypeParam::make();
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    int first = 0;
    int second = 0;
    auto outcome = runtime->block_on(
        race(lock_and_count(mutex, first), release_then_win(std::move(*held), mutex, second)));
    EXPECT_EQ(outcome.index(), 1U);
    runtime->block_on(yield_once());
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(mutex.is_locked());
}

struct Contended {
    AsyncMutex mutex;
    int holders = 0;   // guarded by mutex
    int overlaps = 0;  // guarded by mutex
    int turns = 0;     // guarded by mutex
};

Task<void> take_turns(Contended& shared, int turns) {
    for (int turn = 0; turn < turns; ++turn) {
        auto guard = co_await shared.mutex.lock();
        if (++shared.holders != 1)
            ++shared.overlaps;
        co_await yield_now();
        --shared.holders;
        ++shared.turns;
    }
}

// A free lock is taken and released without the inner mutex, a contended one through it;
// tasks on the runtimes of several threads cross between the two all the time. Readiness
// runtimes only: rings made on several threads share addresses of the kernel's memory,
// which the thread sanitizer takes for races of their own.
TEST(SyncThreadsTest, MutexExcludesTasksOfOtherThreads) {
    constexpr int kThreads = 4;
    constexpr int kTurns = 300;
    Contended shared;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&shared] {
            auto runtime = testing::Readiness::make();
            runtime->block_on(take_turns(shared, kTurns));
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(shared.overlaps, 0);
    EXPECT_EQ(shared.turns, kThreads * kTurns);
    EXPECT_FALSE(shared.mutex.is_locked());
}

Task<void> wait_notified(Notify& notify, int& woken) {
    co_await notify.notified();
    ++woken;
}

TYPED_TEST(SyncTest, NotifyWakesOneOrAllAndKeepsOnePermit) {
    auto runtime = TypeParam::make();
    Notify notify;
    int woken = 0;
    notify.notify_one();
    notify.notify_one();  // permits do not add up
    runtime->block_on(wait_notified(notify, woken));
    EXPECT_EQ(woken, 1);
    auto nothing = runtime->block_on(with_timeout(1ms, wait_notified(notify, woken)));
    EXPECT_FALSE(nothing.has_value());

    for (int i = 0; i < 3; ++i)
        runtime->spawn(wait_notified(notify, woken));
    runtime->block_on(yield_once());
    notify.notify_one();
    runtime->block_on(yield_once());
    EXPECT_EQ(woken, 2);
    notify.notify_all();
    runtime->block_on(yield_once());
    EXPECT_EQ(woken, 4);
    // notify_all leaves no permit behind.
    EXPECT_FALSE(runtime->block_on(with_timeout(1ms, wait_notified(notify, woken))).has_value());
}

Task<std::expected<int, ReceiveError>> receive_one(AsyncQueue<int>& queue) {
    co_return co_await queue.receive();
}

TYPED_TEST(SyncTest, QueueOffersTakesAndReceivesWithinItsCapacity) {
    auto runtime = TypeParam::make();
    // The largest legal capacity costs nothing up front.
    AsyncQueue<int> huge(4'294'967'295ULL);
    EXPECT_EQ(huge.capacity(), 4'294'967'295ULL);
    ASSERT_TRUE(huge.try_offer(1).has_value());
    EXPECT_EQ(huge.try_take(), 1);

    AsyncQueue<int> queue(2);
    EXPECT_EQ(queue.try_take(), std::unexpected(TryReceiveError::Empty));
    // A receiver abandoned while queued leaves the queue: the next offer is kept.
    EXPECT_FALSE(runtime->block_on(with_timeout(1ms, receive_one(queue))).has_value());
    ASSERT_TRUE(queue.try_offer(1).has_value());
    ASSERT_TRUE(queue.try_offer(2).has_value());
    auto full = queue.try_offer(3);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().reason, TrySendReason::Full);
    EXPECT_EQ(full.error().value, 3);
    EXPECT_EQ(runtime->block_on(receive_one(queue)), 1);
    EXPECT_EQ(queue.try_take(), 2);

    // A receiver waits for the next offer.
    runtime->spawn([](AsyncQueue<int>& q) -> Task<void> {
        co_await sleep_for(1ms);
        static_cast<void>(q.try_offer(7));
    }(queue));
    EXPECT_EQ(runtime->block_on(receive_one(queue)), 7);

    // Closing refuses offers; receivers drain what is left, then see the close.
    ASSERT_TRUE(queue.try_offer(8).has_value());
    queue.close();
    EXPECT_EQ(queue.try_offer(9).error().reason, TrySendReason::Disconnected);
    EXPECT_EQ(runtime->block_on(receive_one(queue)), 8);
    EXPECT_EQ(runtime->block_on(receive_one(queue)), std::unexpected(ReceiveError{}));
    EXPECT_EQ(queue.try_take(), std::unexpected(TryReceiveError::Disconnected));
}

Task<std::expected<std::string, ReceiveError>> receive_text(AsyncQueue<std::string>& queue) {
    co_return co_await queue.receive();
}

Task<void> store_received(AsyncQueue<std::string>& queue, std::string& out) {
    auto item = co_await queue.receive();
    if (item)
        out = *item;
}

// Runs once the racing receiver is queued; hands it the item and at once ends the
// race, so the receiver is destroyed holding an item it never took.
Task<void> offer_then_win(AsyncQueue<std::string>& queue, std::string* second_receiver_out) {
    co_await yield_now();
    if (second_receiver_out != nullptr) {
        current_scheduler().spawn(store_received(queue, *second_receiver_out));
        co_await yield_now();
    }
    static_cast<void>(queue.try_offer("item"));
}

TYPED_TEST(SyncTest, QueueItemHandedToADestroyedReceiverIsNotLost) {
    auto runtime = TypeParam::make();
    AsyncQueue<std::string> queue(1);
    // Nobody else waits: the item goes back into the queue.
    auto outcome = runtime->block_on(race(receive_text(queue), offer_then_win(queue, nullptr)));
    EXPECT_EQ(outcome.index(), 1U);
    EXPECT_EQ(queue.try_take(), "item");
    // Another receiver waits behind it: the item passes to that one.
    std::string second;
    outcome = runtime->block_on(race(receive_text(queue), offer_then_win(queue, &second)));
    EXPECT_EQ(outcome.index(), 1U);
    runtime->block_on(yield_once());
    EXPECT_EQ(second, "item");
    // The capacity accounting survived both: one item fits, a second does not.
    EXPECT_EQ(queue.size(), 0U);
    EXPECT_TRUE(queue.try_offer("a").has_value());
    EXPECT_FALSE(queue.try_offer("b").has_value());
}

}  // namespace
}  // namespace quorvelin::runtime
