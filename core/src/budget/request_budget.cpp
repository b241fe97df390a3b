#include "quorvelin/core/budget/request_budget.hpp"

#include <vector>

#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::core {

std::uint64_t RequestBudget::reserved() const {
    std::lock_guard lock(mutex_);
    return reserved_;
}

std::size_t RequestBudget::waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void RequestBudget::require_sound_locked() const {
    if (overreleased_) {
        internal_fault("released request bytes must be reserved");
    }
}

bool RequestBudget::try_take(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    require_sound_locked();
    if (available_locked() < bytes) {
        return false;
    }
    reserved_ += bytes;
    return true;
}

void RequestBudget::release(std::uint64_t bytes) noexcept {
    std::vector<BudgetWaker> wake;
    {
        std::lock_guard lock(mutex_);
        if (reserved_ < bytes) {
            overreleased_ = true;
            bytes = reserved_;
        }
        reserved_ -= bytes;
        wake.reserve(waiters_.size());
        for (const auto& [id, waker] : waiters_) {
            wake.push_back(waker);
        }
    }
    // Woken outside the lock, so a woken task never finds it held by its waker.
    for (const auto& waker : wake) {
        waker.wake();
    }
}

RequestBudgetReservation& RequestBudgetReservation::operator=(
    RequestBudgetReservation&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void RequestBudgetReservation::reset() noexcept {
    const std::uint64_t bytes = std::exchange(bytes_, 0);
    if (bytes != 0 && budget_) {
        budget_->release(bytes);
    }
    budget_.reset();
}

void RequestBudgetReservation::absorb(RequestBudgetReservation&& other) {
    if (other.bytes_ == 0) {
        other.reset();
        return;
    }
    if (bytes_ == 0) {
        *this = std::move(other);
        return;
    }
    if (budget_ != other.budget_) {
        internal_fault("absorbed reservations must share their budget");
    }
    bytes_ += std::exchange(other.bytes_, 0);
    other.budget_.reset();
}

bool RequestBudgetReservation::try_grow(std::uint64_t bytes) {
    if (!budget_->try_take(bytes)) {
        return false;
    }
    bytes_ += bytes;
    return true;
}

RequestBudgetWait::~RequestBudgetWait() {
    if (registered_ && budget_) {
        std::lock_guard lock(budget_->mutex_);
        budget_->waiters_.erase(waiter_id_);
    }
}

std::optional<RequestBudgetReservation> RequestBudgetWait::poll(const BudgetWaker& waker) {
    if (completed_) {
        internal_fault("request budget wait polled after completion");
    }
    RequestBudget& budget = *budget_;
    std::lock_guard lock(budget.mutex_);
    budget.require_sound_locked();
    if (bytes_ > budget.available_locked()) {
        if (!registered_) {
            if (budget.next_waiter_id_ == UINT64_MAX) {
                internal_fault("request budget waiter identifier overflowed");
            }
            waiter_id_ = budget.next_waiter_id_++;
            budget.waiters_.emplace(waiter_id_, waker);
            registered_ = true;
        } else if (auto found = budget.waiters_.find(waiter_id_);
                   found != budget.waiters_.end() && !found->second.wakes_same_task(waker)) {
            found->second = waker;
        }
        return std::nullopt;
    }
    if (registered_) {
        budget.waiters_.erase(waiter_id_);
        registered_ = false;
    }
    budget.reserved_ += bytes_;
    completed_ = true;
    return RequestBudgetReservation(budget_, bytes_);
}

std::shared_ptr<RequestBudget> new_request_budget(std::uint64_t limit) {
    return std::make_shared<RequestBudget>(RequestBudget::Private{}, limit);
}

std::expected<RequestBudgetReservation, ClientError> try_reserve_request_budget(
    const std::shared_ptr<RequestBudget>& budget, std::uint64_t bytes) {
    if (!budget->try_take(bytes)) {
        return std::unexpected(client_errors::ResourceLimit{bytes, budget->limit_});
    }
    return RequestBudgetReservation(budget, bytes);
}

RequestBudgetWait reserve_request_budget(std::shared_ptr<RequestBudget> budget,
                                         std::uint64_t bytes) {
    return RequestBudgetWait(std::move(budget), bytes);
}

}  // namespace quorvelin::core
