/*
 * Counts reserved bytes in one atomic number held under a limit, and hands them out as
 * reservations that can move, grow, shrink and merge. Taking needs no lock: a compare-exchange
 * loop looks at the room again whenever another thread changed the count. A wait that finds no
 * room registers its waker, raises `waiting_` and looks once more, while a release lowers the
 * count before it reads `waiting_`, so at least one of the two notices the other. Woken waits poll
 * again and compete for the room.
 */
#include "quorvelin/core/budget/request_budget.hpp"

#include <algorithm>
#include <vector>

#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::core {

std::uint64_t RequestBudget::reserved() const {
    return reserved_.load(std::memory_order_acquire);
}

std::size_t RequestBudget::waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

// A release of more than was reserved is noexcept and reports nothing itself; it leaves a flag,
// and the next take or poll faults here.
void RequestBudget::require_sound() const {
    if (overreleased_.load(std::memory_order_acquire)) {
        internal_fault("released request bytes must be reserved");
    }
}

bool RequestBudget::try_take(std::uint64_t bytes) {
    // Zero is answered apart, since a result of 0 from try_take_ahead means a refusal.
    return bytes == 0 ? (require_sound(), true) : try_take_ahead(bytes, 0) != 0;
}

// Returns what was taken: `bytes`, or `bytes + ahead`, or 0 when even `bytes` does not fit.
std::uint64_t RequestBudget::try_take_ahead(std::uint64_t bytes, std::uint64_t ahead) {
    require_sound();
    std::uint64_t reserved = reserved_.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t room = available(reserved);
        if (room < bytes) {
            return 0;
        }
        // Room for the extra only while the budget stays at most half full afterwards.
        const std::uint64_t after = reserved + bytes;
        // The extra is all or nothing. With a limit of 1,000 and 300 reserved, 100 bytes with 100
        // ahead end at 500 and take 200; with 101 ahead they would end at 501, so just the 100 are
        // taken. Comparing `ahead` with the room first keeps the sum from wrapping.
        const std::uint64_t take =
            ahead != 0 && ahead <= room - bytes && after + ahead <= limit_ / 2 ? bytes + ahead
                                                                               : bytes;
        if (reserved_.compare_exchange_weak(reserved, reserved + take, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
            return take;
        }
    }
}

void RequestBudget::release(std::uint64_t bytes) noexcept {
    std::uint64_t reserved = reserved_.load(std::memory_order_acquire);
    std::uint64_t give = 0;
    do {
        // Clamped so the count cannot wrap below zero: releasing 50 with 30 reserved gives back 30
        // and sets the flag.
        give = std::min(bytes, reserved);
    } while (!reserved_.compare_exchange_weak(reserved, reserved - give, std::memory_order_seq_cst,
                                              std::memory_order_acquire));
    if (give < bytes) {
        overreleased_.store(true, std::memory_order_release);
    }
    // Most releases find nobody waiting, and take no lock.
    if (waiting_.load(std::memory_order_seq_cst) == 0) {
        return;
    }
    std::vector<BudgetWaker> wake;
    {
        // Every waiter is woken, as they may want different amounts and the first might still not
        // fit. The entries stay in the map; a wait removes its own when it is granted or
        // destroyed.
        std::lock_guard lock(mutex_);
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
        // What this reservation held goes back to its own budget before the other's is taken over.
        // Zeroing the other's bytes keeps them from being released twice.
        reset();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void RequestBudgetReservation::give_back() noexcept {
    // The bytes are zeroed first and the budget let go last, since the release still needs it.
    if (const std::uint64_t bytes = std::exchange(bytes_, 0); bytes != 0) {
        budget_->release(bytes);
    }
    budget_.reset();
}

// Moves bytes between reservations without touching the budget's count. An empty side is settled
// before the budgets are compared, so an empty reservation of another budget is no fault.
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

// Needs a reservation that still has its budget; one that was reset or moved from has none to ask.
bool RequestBudgetReservation::try_grow(std::uint64_t bytes) {
    if (!budget_->try_take(bytes)) {
        return false;
    }
    bytes_ += bytes;
    return true;
}

std::uint64_t RequestBudgetReservation::try_grow_ahead(std::uint64_t bytes, std::uint64_t ahead) {
    const std::uint64_t taken = budget_->try_take_ahead(bytes, ahead);
    bytes_ += taken;
    return taken;
}

void RequestBudgetReservation::shrink(std::uint64_t bytes) noexcept {
    // Never gives back more than this reservation holds, so it cannot cause an over-release.
    bytes = std::min(bytes, bytes_);
    if (bytes != 0) {
        bytes_ -= bytes;
        budget_->release(bytes);
    }
}

RequestBudgetWait::~RequestBudgetWait() {
    // A wait dropped before its grant takes its waker out, so later releases no longer copy it.
    if (registered_ && budget_) {
        std::lock_guard lock(budget_->mutex_);
        budget_->waiters_.erase(waiter_id_);
        budget_->waiting_.store(budget_->waiters_.size(), std::memory_order_seq_cst);
    }
}

std::optional<RequestBudgetReservation> RequestBudgetWait::poll(const BudgetWaker& waker) {
    if (completed_) {
        internal_fault("request budget wait polled after completion");
    }
    RequestBudget& budget = *budget_;
    std::lock_guard lock(budget.mutex_);
    budget.require_sound();
    for (;;) {
        std::uint64_t reserved = budget.reserved_.load(std::memory_order_seq_cst);
        // When the exchange succeeds, `reserved` keeps the old count and the test below passes.
        // When the room has run out, it holds the fresh count and the test fails.
        while (bytes_ <= budget.available(reserved) &&
               !budget.reserved_.compare_exchange_weak(reserved, reserved + bytes_,
                                                       std::memory_order_acq_rel,
                                                       std::memory_order_acquire)) {
        }
        if (bytes_ <= budget.available(reserved)) {
            break;
        }
        // Reached on later polls and also on the second look of the first one. A stored waker that
        // would wake another task is replaced, or the wake-up would miss the task polling now.
        if (registered_) {
            if (auto found = budget.waiters_.find(waiter_id_);
                found != budget.waiters_.end() && !found->second.wakes_same_task(waker)) {
                found->second = waker;
            }
            return std::nullopt;
        }
        if (budget.next_waiter_id_ == UINT64_MAX) {
            internal_fault("request budget waiter identifier overflowed");
        }
        waiter_id_ = budget.next_waiter_id_++;
        budget.waiters_.emplace(waiter_id_, waker);
        budget.waiting_.store(budget.waiters_.size(), std::memory_order_seq_cst);
        registered_ = true;
        // Counted as waiting now: look for room once more, since a release that came
        // before may not have seen this wait.
    }
    if (registered_) {
        budget.waiters_.erase(waiter_id_);
        budget.waiting_.store(budget.waiters_.size(), std::memory_order_seq_cst);
        registered_ = false;
    }
    completed_ = true;
    // The loop already took the bytes; the reservation only records them.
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

// Resizes `held` instead of reserving beside it. Going from 100 to 160 bytes needs room for 60
// more, not 160; going from 100 to 40 gives back 60 and cannot fail.
std::expected<RequestBudgetReservation, ClientError> try_reserve_request_budget_over(
    const std::shared_ptr<RequestBudget>& budget, std::uint64_t bytes,
    RequestBudgetReservation held) {
    if (held.bytes() == 0 || held.budget() != budget) {
        held.reset();
        return try_reserve_request_budget(budget, bytes);
    }
    if (held.bytes() >= bytes) {
        held.shrink(held.bytes() - bytes);
        return held;
    }
    if (!held.try_grow(bytes - held.bytes())) {
        return std::unexpected(client_errors::ResourceLimit{bytes, budget->limit()});
    }
    return held;
}

// Takes nothing yet; the bytes are taken when the wait is polled.
RequestBudgetWait reserve_request_budget(std::shared_ptr<RequestBudget> budget,
                                         std::uint64_t bytes) {
    return RequestBudgetWait(std::move(budget), bytes);
}

}  // namespace quorvelin::core
