/*
 * Exercises StreamLanePool with fake pairs and a real runtime, following two things that must stay
 * in step: the slots counted by open_lanes and the pairs that exist. A caller acquires a pair,
 * which comes from the idle queue or from the opener passed in, and ends the lease with give_back
 * or discard. The fixture counts openings and drops, so a leaked slot, a needless opening or a
 * pair dropped twice shows up as a wrong number. Races and deadlines are used to abandon an
 * acquisition halfway.
 */
#include "quorvelin/core/transport/quic/stream_lane_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>

#include "core/core_test_support.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::core {
namespace {

using namespace std::chrono_literals;

// A stream pair stand-in that counts how many pairs were dropped.
class FakePair {
  public:
    FakePair(int id, std::shared_ptr<int> drops) : id_(id), drops_(std::move(drops)) {}
    // The source gives up its counter, so a pair that is moved several times is still counted
    // once, by the object that holds it last.
    FakePair(FakePair&& other) noexcept
        : id_(other.id_), drops_(std::exchange(other.drops_, nullptr)) {}
    FakePair& operator=(FakePair&& other) noexcept {
        if (this != &other) {
            // Assignment ends the life of the pair held until now, so that one is counted before
            // it is overwritten.
            if (drops_) {
                ++*drops_;
            }
            id_ = other.id_;
            drops_ = std::exchange(other.drops_, nullptr);
        }
        return *this;
    }
    ~FakePair() {
        if (drops_) {
            ++*drops_;
        }
    }
    int id() const { return id_; }

  private:
    int id_;
    std::shared_ptr<int> drops_;
};

using Pool = StreamLanePool<FakePair>;
using Acquired = std::expected<FakePair, ClientError>;

using test::in;

class StreamLanePoolTest : public ::testing::Test {
  protected:
    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_->block_on(std::move(task));
    }

    // Opens pair `next_id` after `delay`, counting the openings.
    auto opener(std::chrono::milliseconds delay = 0ms) {
        // The captures live in the lambda object and not in the coroutine frame, so the opener
        // must outlive the task it returns.
        return [this, delay](std::chrono::nanoseconds) -> runtime::Task<Acquired> {
            // Counted before the delay, while the id is taken after it: an opening abandoned
            // during its sleep raises opened_ but uses up no id.
            ++opened_;
            if (delay > 0ms) {
                co_await runtime::sleep_for(delay);
            }
            co_return FakePair(next_id_++, drops_);
        };
    }

    std::unique_ptr<runtime::ReadinessRuntime> runtime_ =
        runtime::ReadinessRuntime::create().value();
    std::shared_ptr<int> drops_ = std::make_shared<int>(0);
    int opened_ = 0;
    int next_id_ = 1;
};

TEST_F(StreamLanePoolTest, OpensOnDemandUpToTheLimitAndPrefersIdlePairs) {
    Pool pool(2);
    EXPECT_EQ(pool.open_lanes(), 0u);  // nothing in advance
    auto body = [&]() -> runtime::Task<void> {
        auto first = co_await pool.acquire_pooled_lane(in(1s), opener());
        auto second = co_await pool.acquire_pooled_lane(in(1s), opener());
        EXPECT_EQ(pool.open_lanes(), 2u);
        EXPECT_EQ(opened_, 2);
        // Both leased: a third waits and runs out of time without opening anything.
        auto third = co_await runtime::with_deadline(in(30ms).instant,
                                                     pool.acquire_pooled_lane(in(30ms), opener()));
        EXPECT_FALSE(third);
        EXPECT_EQ(opened_, 2);

        pool.give_back(std::move(*second));
        auto again = co_await pool.acquire_pooled_lane(in(1s), opener());
        EXPECT_EQ(again->id(), 2);  // the idle pair, not a new stream
        EXPECT_EQ(opened_, 2);
        pool.discard(std::move(*first));
        pool.discard(std::move(*again));
    };
    run(body());
    EXPECT_EQ(pool.open_lanes(), 0u);
    // Two pairs were opened and each was dropped once. The moved-from objects left in the
    // coroutine hold no counter and add nothing.
    EXPECT_EQ(*drops_, 2);
}

TEST_F(StreamLanePoolTest, AWaiterGetsTheGivenBackPairOrTheFreedSlot) {
    Pool pool(1);
    auto body = [&]() -> runtime::Task<void> {
        auto leased = co_await pool.acquire_pooled_lane(in(1s), opener());
        auto hand_over = [&](bool give_back) -> runtime::Task<Acquired> {
            co_await runtime::sleep_for(10ms);
            if (give_back) {
                pool.give_back(std::move(*leased));
            } else {
                pool.discard(std::move(*leased));
            }
            // Ten seconds is far beyond the one-second limit of the acquisition, so this side
            // cannot win the race. The error below merely gives the task a result of the right
            // type.
            co_await runtime::sleep_for(10s);
            co_return std::unexpected(ClientError(client_errors::ClientClosed{}));
        };
        auto reused =
            co_await runtime::race(pool.acquire_pooled_lane(in(1s), opener()), hand_over(true));
        EXPECT_EQ(std::get<0>(reused)->id(), 1);
        // The pair goes back into leased because the second hand_over takes it from there to
        // discard it.
        leased = std::move(std::get<0>(reused));
        EXPECT_EQ(opened_, 1);

        auto fresh =
            co_await runtime::race(pool.acquire_pooled_lane(in(1s), opener()), hand_over(false));
        // Discarding pair 1 frees the only slot, and the waiter uses it to open pair 2. The pool
        // stays at one open lane while the opening count rises to two.
        EXPECT_EQ(std::get<0>(fresh)->id(), 2);
        EXPECT_EQ(opened_, 2);
        EXPECT_EQ(pool.open_lanes(), 1u);
        pool.discard(std::move(*std::get<0>(fresh)));
    };
    run(body());
    EXPECT_EQ(pool.open_lanes(), 0u);
}

TEST_F(StreamLanePoolTest, ASlotThatProducesNoPairIsGivenBack) {
    // With a limit of one, a slot that was not returned would block the next step, so each
    // acquisition below also depends on the one before it.
    Pool pool(1);
    auto body = [&]() -> runtime::Task<void> {
        // The opening fails.
        auto failing = [](std::chrono::nanoseconds) -> runtime::Task<Acquired> {
            co_return std::unexpected(ClientError(client_errors::Connection{"no stream"}));
        };
        auto failed = co_await pool.acquire_pooled_lane(in(1s), failing);
        EXPECT_EQ(failed.error(), ClientError(client_errors::Connection{"no stream"}));
        EXPECT_EQ(pool.open_lanes(), 0u);

        // The acquisition is abandoned while the opening runs.
        auto abandoned = co_await runtime::with_deadline(
            in(20ms).instant, pool.acquire_pooled_lane(in(1s), opener(1s)));
        EXPECT_FALSE(abandoned);
        EXPECT_EQ(pool.open_lanes(), 0u);

        // No time is left when a slot has been reserved.
        auto late = co_await pool.acquire_pooled_lane(
            RequestDeadline{std::chrono::steady_clock::now()}, opener());
        EXPECT_EQ(late.error(), ClientError(client_errors::Timeout{Operation::StreamAcquisition}));
        EXPECT_EQ(pool.open_lanes(), 0u);
    };
    run(body());
    // Only the abandoned opening counts: the failing one has its own lambda, and the late one ran
    // out of time before its opener was called.
    EXPECT_EQ(opened_, 1);
}

TEST_F(StreamLanePoolTest, AnIdlePairArrivingDuringAnOpeningWins) {
    // The second slot is free, so the next acquirer starts an opening that takes a second. Pair 1
    // comes back after about 10 ms and must end that wait.
    Pool pool(2);
    auto body = [&]() -> runtime::Task<void> {
        auto leased = co_await pool.acquire_pooled_lane(in(1s), opener());
        auto give_back = [&]() -> runtime::Task<Acquired> {
            co_await runtime::sleep_for(10ms);
            pool.give_back(std::move(*leased));
            co_await runtime::sleep_for(10s);
            co_return std::unexpected(ClientError(client_errors::ClientClosed{}));
        };
        auto raced =
            co_await runtime::race(pool.acquire_pooled_lane(in(5s), opener(1s)), give_back());
        EXPECT_EQ(std::get<0>(raced)->id(), 1);
        // The abandoned opening's slot went back: only the one pair exists. With nobody
        // waiting for a slot, no freed-slot signal is left to wake a later acquirer for
        // a slot that is taken.
        EXPECT_EQ(pool.open_lanes(), 1u);
        EXPECT_EQ(pool.pending_slot_signals(), 0u);
        pool.discard(std::move(*std::get<0>(raced)));
        EXPECT_EQ(pool.pending_slot_signals(), 0u);
    };
    run(body());
    // The second opening was started and then abandoned, so it is counted although it never
    // produced a pair.
    EXPECT_EQ(opened_, 2);
    EXPECT_EQ(pool.open_lanes(), 0u);
}

TEST_F(StreamLanePoolTest, APairTheIdleQueueCannotHoldIsDroppedWithItsSlot) {
    Pool pool(1);
    auto body = [&]() -> runtime::Task<void> {
        auto leased = co_await pool.acquire_pooled_lane(in(1s), opener());
        pool.give_back(FakePair(99, drops_));  // fills the one idle place
        // The queue is full, so this pair is destroyed and its slot released.
        pool.give_back(std::move(*leased));
    };
    run(body());
    // One idle pair with no open lane is possible here because pair 99 was never acquired and so
    // never held a slot.
    EXPECT_EQ(pool.idle_lanes(), 1u);
    EXPECT_EQ(pool.open_lanes(), 0u);
    // Pair 99 is still inside the pool at this point, so the single drop is that of the leased
    // pair.
    EXPECT_EQ(*drops_, 1);
}

}  // namespace
}  // namespace quorvelin::core
