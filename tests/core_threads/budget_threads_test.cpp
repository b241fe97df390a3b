// Grants, releases and waits on one budget from many threads at once; built into its own
// program so that it also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "quorvelin/core/budget/conversion_budget.hpp"
#include "quorvelin/core/budget/request_budget.hpp"

namespace quorvelin::core {
namespace {

// Wakes one waiting thread; counts wakes so a wait can tell a new one from an old one.
struct Event {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t wakes = 0;
};

struct EventWaker {
    std::shared_ptr<Event> event;
    void wake() const {
        {
            std::lock_guard lock(event->mutex);
            ++event->wakes;
        }
        event->changed.notify_all();
    }
    bool wakes_same_task(const EventWaker& other) const { return event == other.event; }
};

constexpr std::uint64_t LIMIT = 1 << 16;

// Small grants, some taking ahead, held briefly and given back.
void churn(const std::shared_ptr<RequestBudget>& budget, unsigned seed, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        const std::uint64_t bytes = 1 + (seed * 2654435761u + i * 40503u) % 4096;
        auto held = try_reserve_request_budget(budget, bytes);
        if (!held) {
            continue;
        }
        EXPECT_LE(budget->reserved(), LIMIT);
        if (i % 3 == 0) {
            const std::uint64_t taken = held->try_grow_ahead(bytes, bytes);
            if (taken != 0) {
                held->shrink(taken - bytes);
                EXPECT_EQ(held->bytes(), 2 * bytes);
            }
        }
    }
}

// Conversions charging many small pieces ahead: whatever was refused, each one holds
// exactly the bytes it was granted once settled.
void convert(const std::shared_ptr<RequestBudget>& budget, unsigned seed, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        ConversionBudget context{.budget = budget, .limits = {}, .reservations = {}};
        std::uint64_t granted = 0;
        {
            ReservingAhead reserving(context);
            for (int piece = 0; piece < 200; ++piece) {
                const std::uint64_t bytes = 1 + (seed + round * 31u + piece * 7u) % 97;
                if (reserving.reserve(bytes)) {
                    granted += bytes;
                }
            }
        }
        const std::uint64_t held = std::accumulate(
            context.reservations.begin(), context.reservations.end(), std::uint64_t{0},
            [](std::uint64_t sum, const RequestBudgetReservation& r) { return sum + r.bytes(); });
        EXPECT_EQ(held, granted);
    }
}

TEST(RequestBudgetThreads, WaitersAreNeverLeftBehindByConcurrentGrantsAndReleases) {
    auto budget = new_request_budget(LIMIT);
    std::vector<std::thread> busy;
    for (unsigned t = 0; t < 3; ++t) {
        busy.emplace_back([budget, t] { churn(budget, t, 3000); });
    }
    busy.emplace_back([budget] { convert(budget, 5, 60); });

    // Each waiter asks for more than half the budget again and again: it fits only after
    // releases, and the last release before it fits must wake it.
    std::atomic<int> completed = 0;
    std::vector<std::thread> waiters;
    for (int w = 0; w < 2; ++w) {
        waiters.emplace_back([budget, &completed] {
            auto event = std::make_shared<Event>();
            for (int i = 0; i < 100; ++i) {
                auto wait = reserve_request_budget(budget, LIMIT / 2 + 1);
                for (;;) {
                    std::uint64_t seen = 0;
                    {
                        std::lock_guard lock(event->mutex);
                        seen = event->wakes;
                    }
                    if (auto granted = wait.poll(BudgetWaker(EventWaker{event}))) {
                        EXPECT_LE(budget->reserved(), LIMIT);
                        break;
                    }
                    std::unique_lock lock(event->mutex);
                    // Generous: a lost wake-up leaves this waiting for good.
                    ASSERT_TRUE(event->changed.wait_for(lock, std::chrono::seconds(60), [&] {
                        return event->wakes != seen;
                    })) << "a release did not wake a registered waiter";
                }
                ++completed;
            }
        });
    }
    for (auto& thread : busy) {
        thread.join();
    }
    for (auto& thread : waiters) {
        thread.join();
    }
    EXPECT_EQ(completed.load(), 200);
    EXPECT_EQ(budget->reserved(), 0u);
    EXPECT_EQ(budget->waiter_count(), 0u);
    // Nothing was given back twice: the budget still grants and refuses exactly.
    auto all = try_reserve_request_budget(budget, LIMIT);
    ASSERT_TRUE(all);
    EXPECT_FALSE(try_reserve_request_budget(budget, 1));
}

}  // namespace
}  // namespace quorvelin::core
