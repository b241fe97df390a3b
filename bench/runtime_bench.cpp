// Costs of the runtimes' basic moves: a task switch, a timer and a wake from another
// thread, on each runtime, beside baselines measured in the same run (a direct
// coroutine resume, a condition-variable ping-pong between two threads).
#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"
#include "quorvelin/runtime/waker.hpp"

namespace {

using namespace quorvelin::runtime;
using namespace std::chrono_literals;

struct Readiness {
    static std::unique_ptr<Scheduler> make() {
        return std::move(ReadinessRuntime::create().value());
    }
};
struct Completion {
    static std::unique_ptr<Scheduler> make() {
        return std::move(CompletionRuntime::create().value());
    }
};

// --- task switch: suspend into the run queue and be resumed ---

Task<void> yield_many(benchmark::State& state) {
    for (auto _ : state)
        co_await yield_now();
}

template <class R>
void BM_TaskSwitch(benchmark::State& state) {
    auto runtime = R::make();
    runtime->block_on(yield_many(state));
}

// --- a timed step whose work wins: register and remove a timer, plus the race ---

Task<int> immediate_yield() {
    co_await yield_now();
    co_return 1;
}

Task<void> timed_steps(benchmark::State& state) {
    for (auto _ : state) {
        auto result = co_await with_timeout(1h, immediate_yield());
        benchmark::DoNotOptimize(result);
    }
}

template <class R>
void BM_TimedStepWorkWins(benchmark::State& state) {
    auto runtime = R::make();
    runtime->block_on(timed_steps(state));
}

// --- a timer that fires: 1 µs sleeps through the heap and the poll ---

// `slack_ns` 0: the runtime's own timer slack; otherwise the thread's slack is set to it
// for the run (50,000 is the kernel's default: the figure before the runtimes lowered it).
Task<void> short_sleeps(benchmark::State& state, unsigned long slack_ns) {
    if (slack_ns != 0)
        ::prctl(PR_SET_TIMERSLACK, slack_ns, 0UL, 0UL, 0UL);
    for (auto _ : state)
        co_await sleep_for(1us);
    if (slack_ns != 0)
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

template <class R>
void BM_TimerFires1us(benchmark::State& state) {
    auto runtime = R::make();
    runtime->block_on(short_sleeps(state, static_cast<unsigned long>(state.range(0))));
}

// --- wake from another thread: a round trip task -> thread -> task ---

Task<void> ping_pong_task(benchmark::State& state, WakeSignal& signal, std::atomic<int>& turn) {
    for (auto _ : state) {
        turn.store(1, std::memory_order_release);
        turn.notify_one();
        co_await signal.wait();
    }
    turn.store(2, std::memory_order_release);
    turn.notify_one();
}

template <class R>
void BM_CrossThreadWakeRoundTrip(benchmark::State& state) {
    auto runtime = R::make();
    WakeSignal signal;
    std::atomic<int> turn{0};
    std::thread other([&turn, waker = signal.waker()] {
        for (;;) {
            turn.wait(0, std::memory_order_acquire);
            const int seen = turn.exchange(0, std::memory_order_acq_rel);
            if (seen == 2)
                return;
            waker.wake();
        }
    });
    runtime->block_on(ping_pong_task(state, signal, turn));
    other.join();
}

// --- baselines ---

struct Resumable {
    struct promise_type {
        Resumable get_return_object() {
            return {std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept {}
    };
    std::coroutine_handle<promise_type> handle;
};

Resumable forever_suspending() {
    for (;;)
        co_await std::suspend_always{};
}

void BM_Baseline_DirectResume(benchmark::State& state) {
    auto coroutine = forever_suspending();
    for (auto _ : state)
        coroutine.handle.resume();
    coroutine.handle.destroy();
}

void BM_Baseline_ConditionVariableRoundTrip(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;  // 1: other thread's turn, 0: ours, 2: stop
    std::thread other([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return turn != 0; });
            if (turn == 2)
                return;
            turn = 0;
            changed.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        turn = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return turn == 0; });
    }
    {
        std::lock_guard lock(mutex);
        turn = 2;
    }
    changed.notify_all();
    other.join();
}

BENCHMARK(BM_Baseline_DirectResume);
BENCHMARK(BM_TaskSwitch<Readiness>)->Name("BM_TaskSwitch/Readiness");
BENCHMARK(BM_TaskSwitch<Completion>)->Name("BM_TaskSwitch/Completion");
BENCHMARK(BM_TimedStepWorkWins<Readiness>)->Name("BM_TimedStepWorkWins/Readiness");
BENCHMARK(BM_TimedStepWorkWins<Completion>)->Name("BM_TimedStepWorkWins/Completion");
// Arg: the thread's timer slack in ns (0: the runtime's own, 50000: the kernel default).
BENCHMARK(BM_TimerFires1us<Readiness>)
    ->Name("BM_TimerFires1us/Readiness")
    ->Arg(0)
    ->Arg(50000)
    ->UseRealTime();
BENCHMARK(BM_TimerFires1us<Completion>)
    ->Name("BM_TimerFires1us/Completion")
    ->Arg(0)
    ->Arg(50000)
    ->UseRealTime();
BENCHMARK(BM_Baseline_ConditionVariableRoundTrip)->UseRealTime();
BENCHMARK(BM_CrossThreadWakeRoundTrip<Readiness>)
    ->Name("BM_CrossThreadWakeRoundTrip/Readiness")
    ->UseRealTime();
BENCHMARK(BM_CrossThreadWakeRoundTrip<Completion>)
    ->Name("BM_CrossThreadWakeRoundTrip/Completion")
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
