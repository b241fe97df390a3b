#include "quorvelin/runtime/async_mutex.hpp"

namespace quorvelin::runtime {

bool AsyncMutex::LockAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
    Scheduler& scheduler = current_scheduler();
    std::lock_guard lock(mutex_.mutex_);
    if (!mutex_.locked_) {
        mutex_.locked_ = true;
        return false;
    }
    waiter_.node.handle = awaiting;
    waiter_.scheduler = &scheduler;
    waiter_.state = Waiter::kQueued;
    suspended_ = true;
    mutex_.waiters_.push_back(waiter_);
    return true;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_)
        return std::nullopt;
    locked_ = true;
    return Guard(*this);
}

bool AsyncMutex::is_locked() {
    std::lock_guard lock(mutex_);
    return locked_;
}

void AsyncMutex::release() noexcept {
    std::lock_guard lock(mutex_);
    if (Waiter* next = waiters_.pop_front()) {
        // The lock passes to the next waiter without becoming free in between.
        next->state = Waiter::kGranted;
        next->scheduler->schedule(next->node);
        return;
    }
    locked_ = false;
}

void AsyncMutex::abandon(Waiter& waiter) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (waiter.state == Waiter::kQueued) {
            IntrusiveList<Waiter>::remove(waiter);
            return;
        }
    }
    // Handed the lock but destroyed before it ran.
    release();
}

bool Notify::Awaiter::await_suspend(std::coroutine_handle<> awaiting) {
    Scheduler& scheduler = current_scheduler();
    std::lock_guard lock(notify_.mutex_);
    if (notify_.permit_) {
        notify_.permit_ = false;
        return false;
    }
    waiter_.node.handle = awaiting;
    waiter_.scheduler = &scheduler;
    waiter_.state = Waiter::kQueued;
    suspended_ = true;
    notify_.waiters_.push_back(waiter_);
    return true;
}

void Notify::notify_one() noexcept {
    std::lock_guard lock(mutex_);
    notify_one_locked();
}

void Notify::notify_one_locked() noexcept {
    if (Waiter* waiter = waiters_.pop_front()) {
        waiter->state = Waiter::kNotifiedOne;
        waiter->scheduler->schedule(waiter->node);
        return;
    }
    permit_ = true;
}

void Notify::notify_all() noexcept {
    std::lock_guard lock(mutex_);
    while (Waiter* waiter = waiters_.pop_front()) {
        waiter->state = Waiter::kNotifiedAll;
        waiter->scheduler->schedule(waiter->node);
    }
}

void Notify::abandon(Waiter& waiter) noexcept {
    std::lock_guard lock(mutex_);
    if (waiter.state == Waiter::kQueued) {
        IntrusiveList<Waiter>::remove(waiter);
    } else if (waiter.state == Waiter::kNotifiedOne) {
        notify_one_locked();
    }
}

}  // namespace quorvelin::runtime
