/*
 * Passes a wake to the task awaiting a WakeSignal, or keeps it until one awaits; the state's mutex
 * orders both sides.
 */
#include "quorvelin/runtime/waker.hpp"

namespace quorvelin::runtime {

void Waker::wake() const noexcept {
    if (!state_)
        return;
    std::lock_guard lock(state_->mutex);
    if (state_->waiting != nullptr) {
        // Scheduled under the lock, so the waiting task cannot be destroyed meanwhile.
        state_->scheduler->schedule(*std::exchange(state_->waiting, nullptr));
    } else {
        // Wakes with nobody waiting merge into one, which the next await consumes without
        // suspending.
        state_->woken = true;
    }
}

bool WakeSignal::Awaiter::await_suspend(std::coroutine_handle<> awaiting) {
    Scheduler& scheduler = current_scheduler();
    std::lock_guard lock(state_.mutex);
    if (state_.woken) {
        state_.woken = false;
        return false;
    }
    node_.handle = awaiting;
    state_.scheduler = &scheduler;
    state_.waiting = &node_;
    return true;
}

// A task destroyed while waiting withdraws its node, so a later wake cannot schedule it.
WakeSignal::Awaiter::~Awaiter() {
    std::lock_guard lock(state_.mutex);
    if (state_.waiting == &node_)
        state_.waiting = nullptr;
}

}  // namespace quorvelin::runtime
