#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "quorvelin/runtime/intrusive_list.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/word_mutex.hpp"

namespace quorvelin::runtime {

// An exclusive lock held across suspension points. A release wakes one waiter (first
// come, first served) and hands the lock to it. A waiter destroyed while queued
// leaves the queue; one destroyed after the hand-off but before it ran passes the
// lock on. Usable from tasks on any runtime and thread. Taking a free lock and releasing
// one nobody waits for are one atomic exchange each; only waiting takes the inner mutex.
class AsyncMutex {
    struct Waiter : ListHook {
        enum State : std::uint8_t { kQueued, kGranted };
        ReadyNode node;
        Scheduler* scheduler = nullptr;
        State state = kQueued;
    };

  public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Holds the lock until destroyed or unlock() is called.
    class Guard {
      public:
        Guard() noexcept = default;
        explicit Guard(AsyncMutex& mutex) noexcept : mutex_(&mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        bool owns_lock() const noexcept { return mutex_ != nullptr; }
        void unlock() noexcept {
            if (mutex_ != nullptr)
                std::exchange(mutex_, nullptr)->release();
        }

      private:
        AsyncMutex* mutex_ = nullptr;
    };

    class LockAwaiter {
      public:
        explicit LockAwaiter(AsyncMutex& mutex) noexcept : mutex_(mutex) {}
        LockAwaiter(const LockAwaiter&) = delete;
        LockAwaiter& operator=(const LockAwaiter&) = delete;
        ~LockAwaiter() {
            if (suspended_ && !resumed_)
                mutex_.abandon(waiter_);
        }
        bool await_ready() noexcept { return mutex_.try_take(); }
        bool await_suspend(std::coroutine_handle<> awaiting);
        Guard await_resume() noexcept {
            resumed_ = true;
            return Guard(mutex_);
        }

      private:
        AsyncMutex& mutex_;
        Waiter waiter_;
        bool suspended_ = false;
        bool resumed_ = false;
    };

    LockAwaiter lock() noexcept { return LockAwaiter(*this); }
    std::optional<Guard> try_lock() {
        if (!try_take())
            return std::nullopt;
        return Guard(*this);
    }
    bool is_locked() const noexcept { return state_.load(std::memory_order_acquire) != kFree; }

  private:
    enum State : std::uint8_t { kFree, kHeld, kHeldWithWaiters };

    bool try_take() noexcept {
        std::uint8_t expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void release() noexcept;
    void abandon(Waiter& waiter) noexcept;

    // Guards the queue; a change of state_ to or from kHeldWithWaiters is made only under it.
    WordMutex mutex_;
    std::atomic<std::uint8_t> state_{kFree};
    IntrusiveList<Waiter> waiters_;
};

// A wake-up signal between tasks: notify_one wakes one waiter or, when none waits,
// leaves one permit that the next wait consumes at once; notify_all wakes every
// current waiter. A waiter destroyed after notify_one chose it passes the wake on.
class Notify {
    struct Waiter : ListHook {
        enum State : std::uint8_t { kQueued, kNotifiedOne, kNotifiedAll };
        ReadyNode node;
        Scheduler* scheduler = nullptr;
        State state = kQueued;
    };

  public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one() noexcept;
    void notify_all() noexcept;

    class Awaiter {
      public:
        explicit Awaiter(Notify& notify) noexcept : notify_(notify) {}
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;
        ~Awaiter() {
            if (suspended_ && !resumed_)
                notify_.abandon(waiter_);
        }
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> awaiting);
        void await_resume() noexcept { resumed_ = true; }

      private:
        Notify& notify_;
        Waiter waiter_;
        bool suspended_ = false;
        bool resumed_ = false;
    };

    Awaiter notified() noexcept { return Awaiter(*this); }

  private:
    void notify_one_locked() noexcept;
    void abandon(Waiter& waiter) noexcept;

    WordMutex mutex_;
    bool permit_ = false;
    IntrusiveList<Waiter> waiters_;
};

}  // namespace quorvelin::runtime
