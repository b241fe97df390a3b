#include "quorvelin/runtime/task.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"
#include "runtime/runtimes.hpp"

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Probe;

template <class R>
class TaskTest : public ::testing::Test {};
TYPED_TEST_SUITE(TaskTest, testing::Runtimes, testing::RuntimeNames);

Task<int> add(int a, int b) {
    co_return a + b;
}
Task<void> pass() {
    co_await yield_now();
}
Task<int> one() {
    co_return 1;
}

Task<int> count_inline(int times) {
    int sum = 0;
    for (int i = 0; i < times; ++i)
        sum += co_await one();
    co_return sum;
}

Task<std::unique_ptr<std::string>> move_only() {
    co_return std::make_unique<std::string>("moved");
}

Task<int> faulting() {
    co_await yield_now();
    internal_fault("broken invariant");
    co_return 0;
}

Task<int> catches_fault() {
    try {
        co_return co_await faulting();
    } catch (const InternalFault& fault) {
        co_return std::string(fault.what()) == "broken invariant" ? 7 : -1;
    }
}

TYPED_TEST(TaskTest, ResultsTravelThroughNestedAwaits) {
    auto runtime = TypeParam::make();
    EXPECT_EQ(runtime->block_on(add(2, 3)), 5);
    EXPECT_EQ(*runtime->block_on(move_only()), "moved");
    // Awaits that finish at once must not grow the stack, also without tail calls.
    EXPECT_EQ(runtime->block_on(count_inline(100'000)), 100'000);
}

TYPED_TEST(TaskTest, InternalFaultPropagatesToTheAwaiterAndOutOfBlockOn) {
    auto runtime = TypeParam::make();
    EXPECT_EQ(runtime->block_on(catches_fault()), 7);
    EXPECT_THROW(runtime->block_on(faulting()), InternalFault);
    // The runtime stays usable after a fault escaped block_on.
    EXPECT_EQ(runtime->block_on(add(1, 1)), 2);
}

Task<void> sleeps_forever(std::atomic<int>& destroyed) {
    Probe probe(destroyed);
    co_await sleep_for(24h);
}

Task<void> awaits_child(std::atomic<int>& destroyed) {
    Probe probe(destroyed);
    co_await sleeps_forever(destroyed);
}

TYPED_TEST(TaskTest, DestroyingASuspendedTaskDestroysItsWholeChain) {
    auto runtime = TypeParam::make();
    std::atomic<int> destroyed{0};
    // The outer chain loses a timed step; its suspended child chain is destroyed and
    // the timer it was registered with is gone (ASan would catch a later firing).
    auto result = runtime->block_on(with_timeout(1ms, awaits_child(destroyed)));
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(destroyed.load(), 2);
    runtime->block_on(testing::nap(2ms));
}

TYPED_TEST(TaskTest, SpawnedTasksRunOnlyWhileDrivenAndDieWithTheRuntime) {
    auto runtime = TypeParam::make();
    std::atomic<int> destroyed{0};
    int ran = 0;
    runtime->spawn([](int& counter) -> Task<void> {
        ++counter;
        co_return;
    }(ran));
    runtime->spawn(sleeps_forever(destroyed));
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(runtime->spawned_tasks(), 2U);
    runtime->block_on(pass());
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(runtime->spawned_tasks(), 1U);
    runtime.reset();
    EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace quorvelin::runtime
