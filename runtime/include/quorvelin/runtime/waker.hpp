#pragma once

#include <coroutine>
#include <memory>
#include <mutex>

#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/word_mutex.hpp"

namespace quorvelin::runtime {

namespace detail {
struct WakeState {
    WordMutex mutex;
    ReadyNode* waiting = nullptr;
    Scheduler* scheduler = nullptr;
    bool woken = false;
};
}  // namespace detail

// A copyable, thread-safe handle that resumes the task waiting on a WakeSignal. Waking
// after the task (or the signal) is gone does nothing, so a waker may be kept by
// anyone and fired from any thread at any time.
class Waker {
  public:
    Waker() = default;
    void wake() const noexcept;
    // True when both wake the same signal.
    bool wakes_same_task(const Waker& other) const noexcept { return state_ == other.state_; }
    explicit operator bool() const noexcept { return state_ != nullptr; }

  private:
    friend class WakeSignal;
    explicit Waker(std::shared_ptr<detail::WakeState> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<detail::WakeState> state_;
};

// The generic way for a task to be resumed from another thread: hand out waker(),
// then `co_await signal.wait()`. A wake that arrives before the wait is remembered
// once, so checking a condition and then waiting loses no wake.
class WakeSignal {
  public:
    WakeSignal() : state_(std::make_shared<detail::WakeState>()) {}
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    Waker waker() const noexcept { return Waker(state_); }

    class Awaiter {
      public:
        explicit Awaiter(detail::WakeState& state) noexcept : state_(state) {}
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;
        ~Awaiter();
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> awaiting);
        void await_resume() const noexcept {}

      private:
        detail::WakeState& state_;
        ReadyNode node_;
    };

    Awaiter wait() const noexcept { return Awaiter(*state_); }

  private:
    std::shared_ptr<detail::WakeState> state_;
};

}  // namespace quorvelin::runtime
