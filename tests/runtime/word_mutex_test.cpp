#include "quorvelin/runtime/word_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvelin::runtime {
namespace {

// Threads that find the mutex held sleep on its word, and every unlock that leaves one
// asleep must wake it: a lost wake hangs the test, a section entered twice shows in the
// count of holders, a lost update in the total.
TEST(WordMutex, IsExclusiveAndWakesEverySleeper) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    WordMutex mutex;
    int holders = 0;  // guarded by mutex
    long total = 0;   // guarded by mutex
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::lock_guard lock(mutex);
                if (++holders != 1)
                    ++overlaps;
                total += 1;
                // Now and then held across a sleep, so that others go to sleep on the word.
                if ((round + t) % 500 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                --holders;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(total, long{kThreads} * kRounds);
}

TEST(WordMutex, TryLockFailsWhileHeld) {
    WordMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    bool taken_elsewhere = true;
    std::thread([&] { taken_elsewhere = mutex.try_lock(); }).join();
    EXPECT_FALSE(taken_elsewhere);
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace quorvelin::runtime
