#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "quorvelin/core/budget/budget_waker.hpp"
#include "quorvelin/core/error/client_error.hpp"

namespace quorvelin::core {

// The budget a value codec creates for itself when none was attached.
inline constexpr std::uint64_t DEFAULT_CODEC_BUDGET_BYTES = 0x4000000;

class RequestBudgetReservation;
class RequestBudgetWait;

// The bytes a client holds for work in flight. Shared by every thread and task of one
// client; lives as long as its last holder (the client, a connection, a reservation, a
// wait). Invariants: reserved() <= limit(); reserved() is the sum of live reservations.
class RequestBudget : public std::enable_shared_from_this<RequestBudget> {
  public:
    // Use new_request_budget.
    struct Private {
        explicit Private() = default;
    };
    RequestBudget(Private, std::uint64_t limit) : limit_(limit) {}
    RequestBudget(const RequestBudget&) = delete;
    RequestBudget& operator=(const RequestBudget&) = delete;

    std::uint64_t limit() const { return limit_; }
    std::uint64_t reserved() const;
    std::size_t waiter_count() const;

  private:
    friend class RequestBudgetReservation;
    friend class RequestBudgetWait;
    friend std::expected<RequestBudgetReservation, ClientError> try_reserve_request_budget(
        const std::shared_ptr<RequestBudget>& budget, std::uint64_t bytes);

    friend struct RequestBudgetProbe;  // tests: breaks the accounting on purpose

    std::uint64_t available(std::uint64_t reserved) const {
        return reserved > limit_ ? 0 : limit_ - reserved;
    }
    // Raises the fault a release recorded; every later reservation would rest on broken
    // accounting.
    void require_sound() const;
    // Counts `bytes` as reserved when there is room now; false (nothing changes) otherwise.
    // Takes no lock: reservations without waiting are the hot path of every codec.
    bool try_take(std::uint64_t bytes);
    // As try_take, and also `ahead` bytes more when they fit with the budget still at most
    // half full; answers the bytes taken (0: refused, nothing changes). The second grant
    // never decides a refusal, so only the timing of releases differs from try_take.
    std::uint64_t try_take_ahead(std::uint64_t bytes, std::uint64_t ahead);
    // Runs in destructors, so it never raises: a release of more than is reserved is
    // recorded, and the next reservation reports it.
    void release(std::uint64_t bytes) noexcept;

    const std::uint64_t limit_;
    // Guards the waiters. Grants and releases change `reserved_` by compare-and-swap
    // without it; a waiter never misses a release: it counts itself in `waiting_` and then
    // looks for room once more, and a release gives room back and then looks at
    // `waiting_` (both in one sequentially consistent order), so one of the two sees the
    // other.
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, BudgetWaker> waiters_;
    std::atomic<std::size_t> waiting_ = 0;  // waiters_.size(), for releases without the lock
    std::atomic<std::uint64_t> reserved_ = 0;
    std::uint64_t next_waiter_id_ = 0;
    std::atomic<bool> overreleased_ = false;
};

// Bytes held in a RequestBudget; destroying it gives them back and wakes every waiter.
// A reservation of 0 bytes holds nothing.
class RequestBudgetReservation {
  public:
    RequestBudgetReservation() = default;
    RequestBudgetReservation(RequestBudgetReservation&& other) noexcept
        : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    RequestBudgetReservation& operator=(RequestBudgetReservation&& other) noexcept;
    RequestBudgetReservation(const RequestBudgetReservation&) = delete;
    RequestBudgetReservation& operator=(const RequestBudgetReservation&) = delete;
    ~RequestBudgetReservation() { reset(); }

    std::uint64_t bytes() const { return bytes_; }
    const std::shared_ptr<RequestBudget>& budget() const { return budget_; }
    // Gives the bytes back now (release_request_budget). A moved-from or given-back
    // reservation holds no budget, and most end that way: they cost a test.
    void reset() noexcept {
        if (budget_) {
            give_back();
        }
    }
    // Takes over the bytes of `other`, a reservation in the same budget (or an empty one),
    // so that many small grants are held, and given back, as one.
    void absorb(RequestBudgetReservation&& other);
    // Adds `bytes` without waiting when the budget has room; false (nothing changes)
    // otherwise. The reservation must hold a budget.
    bool try_grow(std::uint64_t bytes);
    // Adds `bytes` as try_grow does, and `ahead` more when the budget has plenty of room
    // (see RequestBudget::try_take_ahead): the bytes added, 0 when refused. Lets a
    // writer that charges many small pieces take the budget's lock-free path rarely;
    // it gives what it did not use back with shrink.
    std::uint64_t try_grow_ahead(std::uint64_t bytes, std::uint64_t ahead);
    // Gives `bytes` of this reservation back now (at most all it holds).
    void shrink(std::uint64_t bytes) noexcept;

  private:
    friend class RequestBudgetWait;
    friend std::expected<RequestBudgetReservation, ClientError> try_reserve_request_budget(
        const std::shared_ptr<RequestBudget>& budget, std::uint64_t bytes);
    RequestBudgetReservation(std::shared_ptr<RequestBudget> budget, std::uint64_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    void give_back() noexcept;

    std::shared_ptr<RequestBudget> budget_;
    std::uint64_t bytes_ = 0;
};

// The asynchronous wait for room. The runtime polls it with the current task's waker;
// every release wakes every registered wait, and each re-checks the room under the lock.
// There is no queue order. Destroying (abandoning) the wait removes its registration.
class RequestBudgetWait {
  public:
    RequestBudgetWait(std::shared_ptr<RequestBudget> budget, std::uint64_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    RequestBudgetWait(RequestBudgetWait&& other) noexcept
        : budget_(std::move(other.budget_)),
          bytes_(other.bytes_),
          waiter_id_(other.waiter_id_),
          registered_(std::exchange(other.registered_, false)),
          completed_(other.completed_) {}
    RequestBudgetWait& operator=(RequestBudgetWait&&) = delete;
    RequestBudgetWait(const RequestBudgetWait&) = delete;
    RequestBudgetWait& operator=(const RequestBudgetWait&) = delete;
    ~RequestBudgetWait();

    // The reservation when the room is there now; otherwise registers `waker` (or
    // refreshes the stored one when it would wake another task) and returns nothing.
    // A completed wait is not polled again.
    std::optional<RequestBudgetReservation> poll(const BudgetWaker& waker);

    std::uint64_t bytes() const { return bytes_; }
    bool registered() const { return registered_; }
    std::uint64_t waiter_id() const { return waiter_id_; }

  private:
    std::shared_ptr<RequestBudget> budget_;
    std::uint64_t bytes_;
    std::uint64_t waiter_id_ = 0;
    bool registered_ = false;
    bool completed_ = false;
};

std::shared_ptr<RequestBudget> new_request_budget(std::uint64_t limit);

// Never waits: a reservation of `bytes`, or ResourceLimit {requested: bytes, maximum: limit}.
std::expected<RequestBudgetReservation, ClientError> try_reserve_request_budget(
    const std::shared_ptr<RequestBudget>& budget, std::uint64_t bytes);

// As try_reserve_request_budget, for a buffer of which `held` (a reservation in the same
// budget) already counts some bytes: `held` becomes the new reservation, growing or
// shrinking to `bytes`, so the same bytes are never counted twice and never left
// uncounted in between. A refusal, judged as if `held` were given back first, releases
// `held`. A reservation of another budget is given back and `bytes` reserved afresh.
std::expected<RequestBudgetReservation, ClientError> try_reserve_request_budget_over(
    const std::shared_ptr<RequestBudget>& budget, std::uint64_t bytes,
    RequestBudgetReservation held);

// A wait that completes with a reservation of `bytes` and never fails. A wait for more
// than the limit never completes: callers refuse such requests first or bound the wait.
RequestBudgetWait reserve_request_budget(std::shared_ptr<RequestBudget> budget,
                                         std::uint64_t bytes);

}  // namespace quorvelin::core
