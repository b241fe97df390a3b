#include "quorvelin/runtime/task.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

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

// The timeout counts from the step's start and leaves room for a stall before the work
// starts: past its deadline the race starts no work, and so leaves no chain to destroy.
Task<std::expected<void, Elapsed>> child_chain_cut(std::atomic<int>& destroyed) {
    co_return co_await timeout_race(20ms, awaits_child(destroyed));
}

TYPED_TEST(TaskTest, DestroyingASuspendedTaskDestroysItsWholeChain) {
    auto runtime = TypeParam::make();
    std::atomic<int> destroyed{0};
    // The outer chain loses a timed step; its suspended child chain is destroyed and
    // the timer it was registered with is gone (ASan would catch a later firing).
    auto result = runtime->block_on(child_chain_cut(destroyed));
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

// A detached task that owes something on its way out (a connection's close) finishes it
// within the wind-down, which ends with the last such task or at its bound, whichever is first.
TYPED_TEST(TaskTest, WindDownDrivesDetachedTasksUntilTheyEndOrItsBound) {
    auto runtime = TypeParam::make();
    Scheduler& scheduler = *runtime;
    bool saw_wind_down = false;
    runtime->spawn([](Scheduler& on, bool& saw) -> Task<void> {
        while (!on.winding_down())
            co_await sleep_for(1ms);
        saw = true;
    }(scheduler, saw_wind_down));
    runtime->block_on(pass());
    auto started = Clock::now();
    runtime->wind_down(started + 10s);
    EXPECT_TRUE(saw_wind_down);
    EXPECT_LT(Clock::now() - started, 5s);  // not its bound: the task ended first
    EXPECT_EQ(runtime->spawned_tasks(), 0U);
    EXPECT_FALSE(runtime->winding_down());

    std::atomic<int> destroyed{0};
    runtime->spawn(sleeps_forever(destroyed));
    started = Clock::now();
    runtime->wind_down(started + 20ms);
    EXPECT_GE(Clock::now() - started, 20ms);
    EXPECT_EQ(runtime->spawned_tasks(), 1U);
    runtime.reset();
    EXPECT_EQ(destroyed.load(), 1);
}

// The frame of the awaiting task.
struct OwnFrame {
    void* frame = nullptr;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
        frame = awaiting.address();
        return false;
    }
    void* await_resume() const noexcept { return frame; }
};

Task<void*> small_frame() {
    co_return co_await OwnFrame{};
}

// `Bytes` of locals live across the await, so the frame is at least that large.
template <std::size_t Bytes>
Task<void*> sized_frame() {
    std::array<volatile char, Bytes> locals{};
    void* frame = co_await OwnFrame{};
    locals[0] = 1;
    co_return frame;
}

TYPED_TEST(TaskTest, FinishedFramesAreReusedBySameSizedTasksOnTheirRuntime) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer freed frames go to its quarantine";
#endif
    auto runtime = TypeParam::make();
    runtime->block_on([](Scheduler& scheduler) -> Task<void> {
        void* first = co_await small_frame();
        const std::size_t kept = scheduler.kept_frames();
        EXPECT_GE(kept, 1U);
        EXPECT_EQ(co_await small_frame(), first);
        EXPECT_EQ(scheduler.kept_frames(), kept);
        // Another size class does not take it, and a frame over the largest is not kept.
        EXPECT_NE(co_await sized_frame<1024>(), first);
        const std::size_t with_medium = scheduler.kept_frames();
        static_cast<void>(co_await sized_frame<8192>());
        EXPECT_EQ(scheduler.kept_frames(), with_medium);
        EXPECT_EQ(co_await small_frame(), first);
    }(*runtime));
}

// A runtime that sleeps a while with nothing to do gives its kept frames back; a short
// pause between requests keeps them.
TYPED_TEST(TaskTest, KeptFramesGoBackAfterASecondIdle) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "nothing is kept under AddressSanitizer";
#endif
    using namespace std::chrono_literals;
    auto runtime = TypeParam::make();
    runtime->block_on([](Scheduler& scheduler) -> Task<void> {
        (void)co_await small_frame();
        EXPECT_GE(scheduler.kept_frames(), 1U);
        co_await sleep_for(50ms);
        EXPECT_GE(scheduler.kept_frames(), 1U);
        co_await sleep_for(1500ms);
        EXPECT_EQ(scheduler.kept_frames(), 0U);
    }(*runtime));
}

TYPED_TEST(TaskTest, FramesFreedAnywhereAndTheCacheStaysBounded) {
    auto runtime = TypeParam::make();
    // Made on the runtime, destroyed on another thread; made off it, finished on it.
    Task<void*> made_inside =
        runtime->block_on([]() -> Task<Task<void*>> { co_return small_frame(); }());
    std::thread([task = std::move(made_inside)]() mutable { task = {}; }).join();
    EXPECT_NE(runtime->block_on(small_frame()), nullptr);

    // Many frames at once: what is kept afterwards stays within the per-class bound.
    constexpr int kTasks = 4096;
    runtime->block_on([]() -> Task<void> {
        int finished = 0;
        for (int i = 0; i < kTasks; ++i) {
            current_scheduler().spawn([](int& count) -> Task<void> {
                co_await yield_now();
                ++count;
            }(finished));
        }
        while (finished < kTasks)
            co_await yield_now();
    }());
    EXPECT_LT(runtime->kept_frames(), static_cast<std::size_t>(kTasks));
    EXPECT_LE(runtime->kept_frames() * detail::FrameCache::kGranule,
              detail::FrameCache::kBytesPerClass * detail::FrameCache::kClasses);
}

}  // namespace
}  // namespace quorvelin::runtime
