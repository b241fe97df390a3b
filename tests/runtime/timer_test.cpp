#include "quorvelin/runtime/timer.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/waker.hpp"
#include "runtime/runtimes.hpp"

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Probe;

template <class R>
class TimerTest : public ::testing::Test {};
TYPED_TEST_SUITE(TimerTest, testing::Runtimes, testing::RuntimeNames);

Task<void> record_at(Instant when, int id, std::vector<int>& order) {
    co_await sleep_until(when);
    order.push_back(id);
}

Task<void> settle_at(Instant when) {
    co_await sleep_until(when);
    co_await testing::settle();
}

Task<void> record_unless_cut(Instant cut, Instant when, int id, std::vector<int>& order) {
    (void)co_await deadline_race(cut, record_at(when, id, order));
}

// The kernel's default slack (50 us) would make every short deadline fire late; a thread
// that drives a runtime runs with the least slack there is.
TYPED_TEST(TimerTest, DrivingThreadRunsWithTheLeastTimerSlack) {
    std::thread([] {
        auto runtime = TypeParam::make();
        runtime->block_on([]() -> Task<void> { co_return; }());
        EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL), 1);
    }).join();
}

TYPED_TEST(TimerTest, TimersFireInDeadlineOrderAndNotEarly) {
    auto runtime = TypeParam::make();
    std::vector<int> order;
    const Instant start = Clock::now();
    // Far enough apart that every timer is registered before the first is due, even
    // on a loaded machine under a sanitizer.
    runtime->spawn(record_at(start + 90ms, 3, order));
    runtime->spawn(record_at(start + 30ms, 1, order));
    runtime->spawn(record_at(start + 60ms, 2, order));
    runtime->block_on(settle_at(start + 100ms));
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

Task<int> value_at(Instant when, int value) {
    co_await sleep_until(when);
    co_return value;
}

// Registrations registered out of order leave the heap from every place in it (steps cut
// at their deadline, races whose work ended); those left fire in deadline order all the same.
TYPED_TEST(TimerTest, TimersLeftAfterRemovalsFireInDeadlineOrder) {
    auto runtime = TypeParam::make();
    std::vector<int> order;
    std::vector<int> kept;
    const Instant start = Clock::now();
    constexpr int kTimers = 24;
    for (int i = 0; i < kTimers; ++i) {
        const int slot = (i * 7) % kTimers;
        const bool cut = i % 3 == 0;
        // A cut long before its sleep ends, so that no load lets the sleep win.
        const Instant until = cut ? start + 10ms : start + 10s;
        runtime->spawn(record_unless_cut(until, start + 200ms + slot * 2ms, slot, order));
        if (!cut)
            kept.push_back(slot);
    }
    std::ranges::sort(kept);
    runtime->block_on(settle_at(start + 300ms));
    EXPECT_EQ(order, kept);
}

// Timers registered in the order they fall due and timers registered out of it are kept
// apart; together they fire in deadline order, and equal deadlines in registration order.
TYPED_TEST(TimerTest, InOrderAndOutOfOrderRegistrationsFireTogetherInDeadlineOrder) {
    auto runtime = TypeParam::make();
    std::vector<int> order;
    const Instant start = Clock::now();
    constexpr auto kStep = 40ms;  // registered long before the first is due
    const int due[] = {3, 1, 3, 5, 2, 3, 5, 1};
    for (int id = 0; id < static_cast<int>(std::size(due)); ++id)
        runtime->spawn(record_at(start + 100ms + due[id] * kStep, id, order));
    runtime->block_on(settle_at(start + 100ms + 6 * kStep));
    EXPECT_EQ(order, (std::vector<int>{1, 7, 4, 0, 2, 5, 3, 6}));
}

Task<int> value_at_once_started(Instant when, int value, bool& started) {
    started = true;
    co_return co_await value_at(when, value);
}

// Work and deadline become ready at the same instant, so in the same wake-up. The race starts
// no work past its deadline, and a fresh sanitized process on a loaded machine can stall for
// longer than any margin before it starts: such a round shows nothing and is not counted.
Task<std::expected<int, Elapsed>> work_due_with_its_deadline(bool& started) {
    const Instant both = Clock::now() + 1ms;
    co_return co_await deadline_race(both, value_at_once_started(both, 42, started));
}

TYPED_TEST(TimerTest, WorkReadyInTheSameWakeUpAsTheDeadlineWins) {
    auto runtime = TypeParam::make();
    int raced = 0;
    for (int round = 0; round < 20; ++round) {
        bool started = false;
        auto result = runtime->block_on(work_due_with_its_deadline(started));
        if (!started)
            continue;
        ++raced;
        ASSERT_TRUE(result.has_value()) << "round " << round;
        EXPECT_EQ(*result, 42);
    }
    EXPECT_GE(raced, 10);
}

// Counts the turns it takes once `deadline` has passed, until the step racing it is over.
Task<void> spin_until_over(const bool& over, Instant deadline, int& turns_past) {
    while (!over) {
        if (Clock::now() >= deadline)
            ++turns_past;
        co_await yield_now();
    }
}

Task<std::expected<void, Elapsed>> cut_at(Instant deadline, bool& over) {
    auto result = co_await deadline_race(deadline, testing::nap(24h));
    over = true;
    co_return result;
}

// Tasks that keep yielding never leave the run queue empty; a due deadline still ends its
// step within a pass or two, not after as many passes as they keep the loop busy.
TYPED_TEST(TimerTest, DueDeadlineIsNotPutOffBehindBusyPasses) {
    // A pass resumes at most three batches of 1024 tasks: a few passes' worth of turns.
    constexpr int kTurnsInAFewPasses = 4 * 3 * 1024;
    auto runtime = TypeParam::make();
    for (const int spinners : {1, 16}) {
        bool over = false;
        int turns_past = 0;
        const Instant deadline = Clock::now() + 5ms;
        for (int i = 0; i < spinners; ++i)
            runtime->spawn(spin_until_over(over, deadline, turns_past));
        EXPECT_EQ(runtime->block_on(cut_at(deadline, over)), std::unexpected(Elapsed{}));
        EXPECT_LE(turns_past, kTurnsInAFewPasses) << spinners << " spinning";
        runtime->block_on(testing::settle(1));
        EXPECT_EQ(runtime->spawned_tasks(), 0U);
    }
}

TYPED_TEST(TimerTest, TimedStepEndsAtTheDeadlineOrWithTheWork) {
    auto runtime = TypeParam::make();
    const Instant start = Clock::now();
    auto late = runtime->block_on(with_timeout(3ms, value_at(Clock::now() + 24h, 1)));
    EXPECT_EQ(late, std::unexpected(Elapsed{}));
    EXPECT_GE(Clock::now() - start, 3ms);

    auto early = runtime->block_on(with_timeout(24h, value_at(Clock::now() + 1ms, 5)));
    EXPECT_EQ(early, 5);
    // A deadline that never passes arms no timer; the work still ends the step.
    auto unbounded =
        runtime->block_on(with_deadline(Instant::max(), value_at(Clock::now() + 1ms, 6)));
    EXPECT_EQ(unbounded, 6);
    // A deadline already passed starts no work, even work that would finish at once.
    auto immediate = runtime->block_on(with_deadline(Clock::now() - 1s, value_at(Clock::now(), 9)));
    EXPECT_EQ(immediate, std::unexpected(Elapsed{}));
    auto passed =
        runtime->block_on(with_deadline(Clock::now() - 1s, value_at(Clock::now() + 1h, 9)));
    EXPECT_FALSE(passed.has_value());
}

// A step that answers at once makes no task; one that has to wait is raced as with_deadline.
TYPED_TEST(TimerTest, StepReadyNowSkipsTheRaceAndAWaitingOneIsTimed) {
    struct Case {
        std::optional<int> now;
        std::chrono::milliseconds work_takes;
        std::chrono::milliseconds deadline_in;
        std::expected<int, Elapsed> expected;
        int tasks_made;
    };
    const std::vector<Case> cases{
        {7, 24h, -1s, 7, 0},                                      // ready, even past its deadline
        {std::nullopt, 1ms, 24h, 5, 1},                           // waits, finishes in time
        {std::nullopt, 24h, 3ms, std::unexpected(Elapsed{}), 1},  // waits past the deadline
    };
    auto runtime = TypeParam::make();
    for (const Case& c : cases) {
        int made = 0;
        auto step = [](const Case& tried, int& count) -> Task<std::expected<int, Elapsed>> {
            co_return co_await deadline_race_unless_ready(
                Clock::now() + tried.deadline_in, [&tried] { return tried.now; },
                [&tried, &count] {
                    ++count;
                    return value_at(Clock::now() + tried.work_takes, 5);
                });
        };
        EXPECT_EQ(runtime->block_on(step(c, made)), c.expected);
        EXPECT_EQ(made, c.tasks_made);
    }
}

Task<void> woken(WakeSignal& signal) {
    co_await signal.wait();
}

// Sleeps until `far`, once the runtime has waited with the timers it has then (woken from
// another thread after 50 ms, with a far deadline or an earlier-ended step pending, as
// `before` arranges).
Task<Instant> sleep_after_a_wait(Instant far, int before) {
    WakeSignal signal;
    std::thread waking([waker = signal.waker()] {
        std::this_thread::sleep_for(50ms);
        waker.wake();
    });
    if (before == 1)
        current_scheduler().spawn(testing::nap(24h));
    if (before == 2)
        (void)co_await with_deadline(far - 400ms, woken(signal));
    else
        co_await woken(signal);
    waking.join();
    co_await sleep_until(far);
    co_return Clock::now();
}

// Deadlines far enough off are met by a kernel timer kept armed across waits: one armed for
// a later deadline is brought forward, and one that fires for a step already ended wakes the
// loop to arm it again. None fires early; a deadline missed for good shows as the watchdog's.
TYPED_TEST(TimerTest, FarDeadlinesWakeTheRuntimeOnTime) {
    struct Case {
        const char* name;
        int before;
    };
    const std::vector<Case> cases{
        {"nothing pending", 0},
        {"a later deadline armed first", 1},
        {"an ended step's deadline armed", 2},
    };
    for (const Case& c : cases) {
        auto runtime = TypeParam::make();
        const Instant far = Clock::now() + 600ms;
        auto woke = std::async(std::launch::async, [&] {
            return runtime->block_on(sleep_after_a_wait(far, c.before));
        });
        if (woke.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << c.name << ": the deadline never woke the runtime";
            runtime->spawn(testing::settle(1));  // wakes it to find the timer due
        }
        EXPECT_GE(woke.get(), far) << c.name;
    }
}

Task<bool> lock_briefly(AsyncMutex& mutex) {
    auto guard = co_await mutex.lock();
    co_return true;
}

TYPED_TEST(TimerTest, LosingBranchesAreDestroyedAndUnregistered) {
    auto runtime = TypeParam::make();
    std::atomic<int> started{0};
    std::atomic<int> destroyed{0};
    auto sleeper = [&started](std::atomic<int>& counter, Clock::duration delay,
                              int value) -> Task<int> {
        started.fetch_add(1);
        Probe probe(counter);
        co_await sleep_for(delay);
        co_return value;
    };
    for (int round = 0; round < 10; ++round) {
        auto winner =
            runtime->block_on(race(sleeper(destroyed, 1ms, 1), sleeper(destroyed, 24h, 2)));
        ASSERT_EQ(winner.index(), 0U);
        EXPECT_EQ(std::get<0>(winner), 1);
        auto second =
            runtime->block_on(race(sleeper(destroyed, 24h, 1), sleeper(destroyed, 1ms, 2)));
        ASSERT_EQ(second.index(), 1U);
        EXPECT_EQ(std::get<1>(second), 2);
    }
    // A branch never starts when the other, started first, finished at once (its 1 ms
    // can pass before the timer is armed on a loaded machine); every started one is gone.
    EXPECT_GE(started.load(), 20);
    EXPECT_EQ(destroyed.load(), started.load());

    // A timed lock that loses leaves the lock queue: the release then finds nobody
    // to hand the lock to (a dead waiter would be a use after free under ASan).
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    auto timed_out = runtime->block_on(with_timeout(1ms, lock_briefly(mutex)));
    EXPECT_FALSE(timed_out.has_value());
    held->unlock();
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_EQ(runtime->block_on(lock_briefly(mutex)), true);
}

Task<int> wait_for_wake(WakeSignal& signal, int& wakes) {
    co_await signal.wait();
    ++wakes;
    co_return wakes;
}

TYPED_TEST(TimerTest, WakersResumeTasksFromOtherThreadsAndOutliveThem) {
    auto runtime = TypeParam::make();
    int wakes = 0;
    {
        WakeSignal signal;
        Waker waker = signal.waker();
        std::thread other([waker] {
            std::this_thread::sleep_for(2ms);
            waker.wake();
        });
        EXPECT_EQ(runtime->block_on(wait_for_wake(signal, wakes)), 1);
        other.join();
        // A wake before the wait is kept once.
        waker.wake();
        waker.wake();
        EXPECT_EQ(runtime->block_on(wait_for_wake(signal, wakes)), 2);
        auto pending = runtime->block_on(with_timeout(1ms, wait_for_wake(signal, wakes)));
        EXPECT_FALSE(pending.has_value());
    }
    // The signal is gone: waking its waker does nothing.
    Waker orphan;
    {
        WakeSignal signal;
        orphan = signal.waker();
        EXPECT_TRUE(orphan.wakes_same_task(signal.waker()));
    }
    orphan.wake();
}

}  // namespace
}  // namespace quorvelin::runtime
