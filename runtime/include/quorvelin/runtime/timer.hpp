#pragma once

#include <coroutine>

#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/scheduler.hpp"

namespace quorvelin::runtime {

// Suspends the task until the deadline has passed (on the runtime it runs on).
class SleepAwaiter {
  public:
    explicit SleepAwaiter(Instant deadline) noexcept : timer_(deadline, false) {}
    bool await_ready() const noexcept { return Clock::now() >= timer_.deadline(); }
    void await_suspend(std::coroutine_handle<> awaiting) {
        timer_.ready().handle = awaiting;
        current_scheduler().add_timer(timer_);
    }
    void await_resume() const noexcept {}

  private:
    TimerNode timer_;
};

inline SleepAwaiter sleep_until(Instant deadline) noexcept {
    return SleepAwaiter(deadline);
}

template <class Rep, class Period>
SleepAwaiter sleep_for(std::chrono::duration<Rep, Period> duration) noexcept {
    return SleepAwaiter(saturating_deadline(Clock::now(), duration));
}

// Suspends the task until the runtime's loop has come round to its timers once. Awaited
// twice in a row, it lets the runtime look for I/O (without waiting) in between and run the
// tasks that I/O made runnable.
class IoTurnAwaiter : public SleepAwaiter {
  public:
    IoTurnAwaiter() noexcept : SleepAwaiter(Clock::now()) {}
    // A deadline already passed still waits for the loop's turn.
    bool await_ready() const noexcept { return false; }
};

inline IoTurnAwaiter io_turn() noexcept {
    return {};
}

// Lets every other runnable task run before this one continues.
class YieldAwaiter {
  public:
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) {
        node_.handle = awaiting;
        current_scheduler().schedule(node_);
    }
    void await_resume() const noexcept {}

  private:
    ReadyNode node_;
};

inline YieldAwaiter yield_now() noexcept {
    return {};
}

}  // namespace quorvelin::runtime
