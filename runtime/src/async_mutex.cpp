/*
 * Parks tasks that wait for a lock or a notification and hands either to them in arrival order. An
 * atomic state word settles the uncontended lock and unlock; the queues are touched only under an
 * inner mutex. A waiter's state records how it left the queue, which lets abandon() pass on a lock
 * or notification its task did not live to use.
 */
#include "quorvelin/runtime/async_mutex.hpp"

namespace quorvelin::runtime {

bool AsyncMutex::LockAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
    Scheduler& scheduler = current_scheduler();
    std::lock_guard lock(mutex_.mutex_);
    std::uint8_t state = mutex_.state_.load(std::memory_order_relaxed);
    for (;;) {
        // Freed since await_ready looked: taken without waiting.
        if (state == kFree) {
            // A failed exchange, spurious or real, reloads state, so the loop decides again from
            // the current value.
            if (mutex_.state_.compare_exchange_weak(state, kHeld, std::memory_order_acquire,
                                                    std::memory_order_relaxed))
                return false;
            continue;
        }
        // From here the holder's release finds the queue under the inner mutex.
        if (state == kHeldWithWaiters ||
            mutex_.state_.compare_exchange_weak(state, kHeldWithWaiters, std::memory_order_relaxed,
                                                std::memory_order_relaxed))
            break;
    }
    waiter_.node.handle = awaiting;
    waiter_.scheduler = &scheduler;
    waiter_.state = Waiter::kQueued;
    suspended_ = true;
    mutex_.waiters_.push_back(waiter_);
    return true;
}

void AsyncMutex::release() noexcept {
    std::uint8_t held = kHeld;
    // Succeeds only from kHeld, when no one is queued. With waiters recorded the word differs and
    // the queue has to be consulted.
    if (state_.compare_exchange_strong(held, kFree, std::memory_order_release,
                                       std::memory_order_relaxed))
        return;
    std::lock_guard lock(mutex_);
    // With two waiters queued, the first pop leaves kHeldWithWaiters in place; the second pop
    // empties the queue and stores kHeld, so the release after that takes the short path.
    if (Waiter* next = waiters_.pop_front()) {
        // The lock passes to the next waiter without becoming free in between.
        if (waiters_.empty())
            state_.store(kHeld, std::memory_order_relaxed);
        next->state = Waiter::kGranted;
        next->scheduler->schedule(next->node);
        return;
    }
    // The last waiter left while this release waited for the inner mutex.
    state_.store(kFree, std::memory_order_release);
}

void AsyncMutex::abandon(Waiter& waiter) noexcept {
    {
        std::lock_guard lock(mutex_);
        // Still queued means the lock belongs to someone else: only the queue entry goes, and the
        // word stays held.
        if (waiter.state == Waiter::kQueued) {
            IntrusiveList<Waiter>::remove(waiter);
            if (waiters_.empty())
                state_.store(kHeld, std::memory_order_relaxed);
            return;
        }
    }
    // Handed the lock but destroyed before it ran.
    release();
}

bool Notify::Awaiter::await_suspend(std::coroutine_handle<> awaiting) {
    Scheduler& scheduler = current_scheduler();
    std::lock_guard lock(notify_.mutex_);
    // A notification sent before the wait is used up here. The permit is a flag, not a count: two
    // early notify_one() calls let one wait through, and the second wait suspends.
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

// Wakes just the tasks queued now and leaves no permit for later ones.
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
        // The notification was meant for one task, so it goes to the next waiter or becomes the
        // permit. After notify_all() there is nothing to pass on.
        notify_one_locked();
    }
}

}  // namespace quorvelin::runtime
