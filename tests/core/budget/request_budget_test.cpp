/*
 * Tests the shared byte budget for requests in flight, both through immediate reservations and
 * through waits that are polled until they fit. Reservations give their bytes back when reset,
 * overwritten or destroyed, and a release wakes the registered waiters, which must poll again to
 * get their bytes. The tests follow the reserved total and the waiter count through these steps,
 * including moves, abandoned waits, several threads and a deliberately broken count.
 */
#include "quorvelin/core/budget/request_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/core_test_support.hpp"
#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::core {

// Reaches the budget's mutex and counter directly, because the reservation calls used here keep
// the count consistent.
struct RequestBudgetProbe {
    // Loses every reserved byte, as a bookkeeping fault would.
    static void forget_reserved(RequestBudget& budget) {
        std::lock_guard lock(budget.mutex_);
        budget.reserved_ = 0;
    }
};

namespace {

// Counts its wakes; two copies wake the same task.
using test::CountingWaker;

// For amounts that are expected to fit; a refusal is recorded with the amount before the value is
// taken.
RequestBudgetReservation reserve(const std::shared_ptr<RequestBudget>& budget, std::uint64_t n) {
    auto reservation = try_reserve_request_budget(budget, n);
    EXPECT_TRUE(reservation) << n;
    return std::move(reservation).value();
}

TEST(RequestBudget, ReservesAndRefusesAgainstTheLimit) {
    auto budget = new_request_budget(10);
    auto six = reserve(budget, 6);
    // 6 + 5 = 11 passes the limit of 10. The error carries the 5 bytes asked for, not the 1 byte
    // that is lacking.
    const auto refused = try_reserve_request_budget(budget, 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ClientError(client_errors::ResourceLimit{5, 10}));
    EXPECT_EQ(fmt_client_error(refused.error()),
              "client in-flight byte budget 10 bytes exceeded by 5");
    // The refused attempt took nothing, so 6 + 4 fills the budget exactly, and reaching the limit
    // is allowed.
    auto four = reserve(budget, 4);
    EXPECT_EQ(budget->reserved(), 10u);
    auto zero = reserve(budget, 0);  // always fits, holds nothing
    EXPECT_EQ(zero.bytes(), 0u);
    six.reset();
    EXPECT_EQ(budget->reserved(), 4u);
    // A move hands over the 4 bytes without releasing them or counting them twice.
    RequestBudgetReservation moved = std::move(four);
    EXPECT_EQ(budget->reserved(), 4u);
    // The new byte is reserved first, bringing the total to 5; the assignment then releases the
    // old 4 and leaves 1.
    moved = reserve(budget, 1);
    EXPECT_EQ(budget->reserved(), 1u);
}

TEST(RequestBudget, AbsorbedReservationsAreReleasedTogether) {
    auto budget = new_request_budget(10);
    RequestBudgetReservation held;
    held.absorb(reserve(budget, 3));
    held.absorb(reserve(budget, 0));
    held.absorb(reserve(budget, 4));
    EXPECT_EQ(held.bytes(), 7u);
    EXPECT_EQ(budget->reserved(), 7u);
    auto other = new_request_budget(10);
    // A merged reservation returns its bytes to a single budget, so bytes of another budget cannot
    // join it.
    EXPECT_THROW(held.absorb(reserve(other, 1)), InternalFault);
    held.reset();
    EXPECT_EQ(budget->reserved(), 0u);
}

TEST(RequestBudget, WaitCompletesWhenAReleaseMakesRoom) {
    auto budget = new_request_budget(10);
    auto five = reserve(budget, 5);
    CountingWaker waker;
    // 5 + 8 = 13 does not fit yet. Creating the wait does not register it; the first poll that
    // finds no room does.
    auto wait = reserve_request_budget(budget, 8);
    EXPECT_FALSE(wait.poll(BudgetWaker(waker)));
    EXPECT_TRUE(wait.registered());
    EXPECT_EQ(budget->waiter_count(), 1u);

    auto zero = reserve(budget, 0);
    zero.reset();  // a zero-byte release wakes nobody
    EXPECT_EQ(waker.count(), 0);

    // The release only wakes the waiter. The 8 bytes are reserved by the next poll, which also
    // removes the registration.
    five.reset();
    EXPECT_EQ(waker.count(), 1);
    auto granted = wait.poll(BudgetWaker(waker));
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->bytes(), 8u);
    EXPECT_EQ(budget->reserved(), 8u);
    EXPECT_EQ(budget->waiter_count(), 0u);
    EXPECT_FALSE(wait.registered());
}

TEST(RequestBudget, EveryReleaseWakesEveryWaiterAndOnlyOneFits) {
    auto budget = new_request_budget(10);
    auto all = reserve(budget, 10);
    CountingWaker first_waker;
    CountingWaker second_waker;
    // Each wait fits alone, but 6 + 6 = 12 exceeds 10, so the order of polling decides which one
    // is granted.
    auto first = reserve_request_budget(budget, 6);
    auto second = reserve_request_budget(budget, 6);
    EXPECT_FALSE(first.poll(BudgetWaker(first_waker)));
    EXPECT_FALSE(second.poll(BudgetWaker(second_waker)));
    const auto second_id = second.waiter_id();
    EXPECT_NE(first.waiter_id(), second_id);

    all.reset();
    EXPECT_EQ(first_waker.count(), 1);
    EXPECT_EQ(second_waker.count(), 1);
    auto granted = first.poll(BudgetWaker(first_waker));
    ASSERT_TRUE(granted);
    // The first wait now holds 6 and leaves 4, so the second stays registered under its old ID.
    EXPECT_FALSE(second.poll(BudgetWaker(second_waker)));
    EXPECT_EQ(second.waiter_id(), second_id);
    EXPECT_EQ(budget->waiter_count(), 1u);

    // A poll from another task replaces the stored waker and keeps the ID.
    CountingWaker moved_waker;
    EXPECT_FALSE(second.poll(BudgetWaker(moved_waker)));
    EXPECT_EQ(second.waiter_id(), second_id);
    // Only the replacement waker hears this release; the earlier one keeps its count of 1.
    granted.reset();
    EXPECT_EQ(moved_waker.count(), 1);
    EXPECT_EQ(second_waker.count(), 1);
    EXPECT_TRUE(second.poll(BudgetWaker(moved_waker)));
}

TEST(RequestBudget, AbandonedWaitRemovesItself) {
    auto budget = new_request_budget(10);
    {
        // 11 bytes can never fit a budget of 10, so this wait stays pending until it is dropped.
        auto wait = reserve_request_budget(budget, 11);
        EXPECT_FALSE(wait.poll(BudgetWaker(CountingWaker{})));
        // The registration moves along, so the count stays 1 and is removed once, when the new
        // owner goes.
        RequestBudgetWait moved = std::move(wait);
        EXPECT_EQ(budget->waiter_count(), 1u);
    }
    EXPECT_EQ(budget->waiter_count(), 0u);
    // A wait that was never polled touches nothing.
    { auto unpolled = reserve_request_budget(budget, 11); }
    EXPECT_EQ(budget->waiter_count(), 0u);
    EXPECT_EQ(budget->reserved(), 0u);
}

TEST(RequestBudget, ReleasesFromManyThreadsKeepTheTotal) {
    auto budget = new_request_budget(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([budget] {
            for (int i = 0; i < 2000; ++i) {
                // Sizes run from 1 to 16 and a thread holds one reservation at a time, so four
                // threads hold at most 4 * 16 = 64 bytes.
                auto reservation = try_reserve_request_budget(budget, 1 + i % 16);
                if (reservation) {
                    EXPECT_LE(budget->reserved(), 64u);
                }
            }
        });
    }
    // A waiter is woken by releases on other threads and eventually fits.
    CountingWaker waker;
    auto wait = reserve_request_budget(budget, 64);
    std::optional<RequestBudgetReservation> granted;
    for (auto& thread : threads) {
        thread.join();
    }
    // All reservations ended with their threads, so the whole budget must be free; a single byte
    // lost in a race would make this poll fail.
    granted = wait.poll(BudgetWaker(waker));
    ASSERT_TRUE(granted);
    EXPECT_EQ(budget->reserved(), 64u);
}

// With the count forced to 0, giving back 2 and then 4 bytes cannot be subtracted. The count stays
// at 0 and the fault waits for a call that may throw.
TEST(RequestBudget, ReleaseOfUnreservedBytesIsReportedByTheNextReservation) {
    auto budget = new_request_budget(10);
    {
        auto held = reserve(budget, 4);
        auto other = reserve(budget, 2);
        RequestBudgetProbe::forget_reserved(*budget);
        other.reset();  // runs in noexcept code: recorded, not raised
    }                   // and again from a destructor
    EXPECT_EQ(budget->reserved(), 0u);
    for (int i = 0; i < 2; ++i) {  // every later reservation rests on the broken count
        try {
            (void)try_reserve_request_budget(budget, 1);
            ADD_FAILURE() << "no fault reported";
        } catch (const InternalFault& fault) {
            EXPECT_STREQ(fault.what(), "released request bytes must be reserved");
        }
    }
    // Making the wait does not throw, since it touches the budget only when polled.
    auto wait = reserve_request_budget(budget, 1);
    EXPECT_THROW(wait.poll(BudgetWaker(CountingWaker{})), InternalFault);
}

}  // namespace
}  // namespace quorvelin::core
