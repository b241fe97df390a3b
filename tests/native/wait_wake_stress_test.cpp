// Many callers of one client at once, through the one wait that synchronous calls and
// request waits share: synchronous calls beside asynchronous requests that are polled,
// waited on, canceled or freed while their replies come in, then requests left pending
// while the client itself is freed. A reply on loopback comes within milliseconds, and each
// wait is bounded far below anything the test could outlast but far above that: a wait
// whose answer comes near its limit slept through its wake, which only its limit ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "native/async_test_support.hpp"
#include "native/native_test_support.hpp"

namespace quorvelin::native::test {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kCallsPerCaller = 150;
constexpr int kHurriedCallsPerCaller = 100;
#else
constexpr int kCallsPerCaller = 1'000;
constexpr int kHurriedCallsPerCaller = 300;
#endif
constexpr int kCallers = 8;
constexpr int kLeftPending = 8;
// The limit of each wait and each synchronous call of the first test, and how near to it an
// answer counts as woken by the limit rather than the reply.
constexpr std::uint64_t kWaitLimitMs = 4'000;
constexpr auto kNearTheLimit = std::chrono::milliseconds(kWaitLimitMs / 2);
constexpr std::uint32_t kGet = QUORVELIN_OPERATION_GET;
constexpr std::uint32_t kSet = QUORVELIN_OPERATION_SET;

constexpr Triple kTimedOut{QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                           QUORVELIN_ERROR_CATEGORY_TIMEOUT};
constexpr Triple kQueueFull{QUORVELIN_RESULT_STATUS_REJECTED, QUORVELIN_RESULT_KIND_ERROR,
                            QUORVELIN_ERROR_CATEGORY_RESOURCE_LIMIT};

struct Tally {
    std::atomic<int> slept_through{0};
    std::atomic<int> unanswered{0};

    // A lost wake costs each later wait its whole limit: the first one ends the run.
    bool lost_a_wake() const { return slept_through.load(std::memory_order_relaxed) != 0; }
};

// Runs `call`, counting its answer as slept through when it came near its limit.
template <class Call>
auto timed_answer(Tally& tally, Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = std::forward<Call>(call)();
    tally.slept_through += std::chrono::steady_clock::now() - start >= kNearTheLimit;
    return answer;
}

// The client's reserved input room once the jobs still running have ended: 0 unless a
// job's inputs leaked.
std::uint64_t reserved_once_settled(const NativeClient& client) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (client.request_budget->reserved() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return client.request_budget->reserved();
}

class WaitWakeStress : public NativeTransportTest {
  protected:
    static NativeRequest* submit_get(QuorvelinNativeClient* client, const std::string& id) {
        return quorvelin_client_execute_raw_async(client, kGet,
                                                  reinterpret_cast<const std::uint8_t*>(id.data()),
                                                  id.size(), nullptr, 0, 0, 0, 0);
    }

    // A wait, a poll until answered then a wait, or a cancel or a free at a random moment.
    static void settle(RequestPtr request, std::mt19937& random, Tally& tally) {
        switch (random() % 4) {
            case 0:
                break;
            case 1:
                while (quorvelin_client_request_poll(request.get()) == kPending)
                    std::this_thread::yield();
                break;
            case 2:
                if (random() % 2 == 0)
                    std::this_thread::yield();
                (void)quorvelin_client_request_cancel(request.get());
                break;
            default:
                return;  // freed unanswered
        }
        const Record record = take_record(timed_answer(
            tally, [&] { return quorvelin_client_request_wait(request.get(), kWaitLimitMs); }));
        tally.slept_through += record == kWaitTimedOut;
        tally.unanswered += record == kAlreadyConsumed;
    }

    void call(QuorvelinNativeClient* client, int caller, std::latch& submitted, Tally& tally) {
        std::mt19937 random(static_cast<std::uint32_t>(caller) * 7919u + 3u);
        const std::string id = "w" + std::to_string(caller);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(id.data());
        const std::uint8_t value = 'v';
        for (int k = 0; k < kCallsPerCaller && !tally.lost_a_wake(); ++k) {
            if (random() % 4 == 0) {
                const bool set = random() % 2 == 0;
                const Result result(timed_answer(tally, [&] {
                    return quorvelin_client_execute_raw(client, set ? kSet : kGet, bytes, id.size(),
                                                        set ? &value : nullptr, set ? 1 : 0, 0, 0,
                                                        0);
                }));
                tally.slept_through += result->error_category == QUORVELIN_ERROR_CATEGORY_TIMEOUT;
                continue;
            }
            settle(RequestPtr(submit_get(client, id)), random, tally);
        }
        std::vector<RequestPtr> pending;
        for (int k = 0; k < kLeftPending; ++k)
            pending.emplace_back(submit_get(client, id));
        submitted.count_down();
        // Racing the client's free: each ends with its result or its channel closed.
        for (RequestPtr& request : pending) {
            if (!tally.lost_a_wake())
                settle(std::move(request), random, tally);
        }
    }
};

TEST_P(WaitWakeStress, NoWaitSleepsPastItsReplyWhileRequestsAndTheClientGoAway) {
    ConnectSettings bounded = settings();
    bounded.request_timeout_ms = kWaitLimitMs;
    Client client = connect(bounded, GetParam());
    ASSERT_NE(client, nullptr);
    Tally tally;
    std::latch submitted(kCallers);
    {
        std::vector<std::jthread> callers;
        for (int c = 0; c < kCallers; ++c)
            callers.emplace_back([&, c] { call(client.get(), c, submitted, tally); });
        submitted.wait();
        client.reset();
    }
    EXPECT_EQ(tally.slept_through.load(), 0);
    EXPECT_EQ(tally.unanswered.load(), 0);
}

// Synchronous callers of one client whose limit (20 ms) the queue ahead of them often
// outlasts: a caller that gave up left its reply with the worker, while the next calls reuse
// the states of replies that came back. Every answer is its own call's value, a timeout or a
// refusal of the queue, never a reply left over from another call.
TEST_P(WaitWakeStress, SynchronousCallersGetTheirOwnReplyOrTheirTimeout) {
    constexpr int kKeys = 8;
    const auto key = [](int caller, int k) {
        return "s" + std::to_string(caller) + "-" + std::to_string(k % kKeys);
    };
    Client writer = connected();
    ASSERT_NE(writer, nullptr);
    for (int c = 0; c < kCallers; ++c) {
        for (int k = 0; k < kKeys; ++k) {
            const std::string id = key(c, k);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(id.data());
            const Result stored(quorvelin_client_execute_raw(writer.get(), kSet, bytes, id.size(),
                                                             bytes, id.size(), 0, 0, 0));
            ASSERT_EQ(stored->status, QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME)
                << data_text(stored.get());
        }
    }
    ConnectSettings hurried = settings();
    hurried.request_timeout_ms = 20;
    Client client = connect(hurried, GetParam());
    ASSERT_NE(client, nullptr);
    std::atomic<int> wrong{0};
    {
        std::vector<std::jthread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&, c] {
                for (int k = 0; k < kHurriedCallsPerCaller; ++k) {
                    const std::string id = key(c, k);
                    const Result got(quorvelin_client_execute_raw(
                        client.get(), kGet, reinterpret_cast<const std::uint8_t*>(id.data()),
                        id.size(), nullptr, 0, 0, 0, 0));
                    const std::string text = data_text(got.get());
                    const bool own = got->status == QUORVELIN_RESULT_STATUS_OK && text == id;
                    // A read at its deadline is Failed, Timeout, whichever step it was in.
                    const bool late = triple_of(got) == kTimedOut;
                    // Or refused unqueued while the queue was full of calls given up on; no
                    // other limit (the input room's, which a leak would exhaust) may answer.
                    const bool refused =
                        triple_of(got) == kQueueFull &&
                        text.starts_with("client worker queue deadline exceeded: ");
                    if (!own && !late && !refused) {
                        ++wrong;
                        ADD_FAILURE() << "caller " << c << " got " << text;
                    }
                }
            });
        }
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(reserved_once_settled(*client), 0u);
}

// Bursts of asynchronous requests, which the worker takes off its queue together, each
// handle freed while its job is still queued or running, or once canceled or answered: a
// handle lives in the block it shares with its job, so this is where a free could come too
// early (a job touching freed memory) or never (the block kept alive by itself).
TEST_P(WaitWakeStress, HandlesFreedAroundTheirJobsInBurstsLeaveNothingBehind) {
    constexpr std::size_t kBurst = 64;
#if defined(__SANITIZE_THREAD__)
    constexpr int kBursts = 6;
#else
    constexpr int kBursts = 30;
#endif
    Client client = connected();
    ASSERT_NE(client, nullptr);
    Tally tally;
    {
        std::vector<std::jthread> callers;
        for (int c = 0; c < kCallers / 2; ++c) {
            callers.emplace_back([&, c] {
                std::mt19937 random(static_cast<std::uint32_t>(c) * 104729u + 11u);
                const std::string id = "b" + std::to_string(c);
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(id.data());
                const std::uint8_t value = 'v';
                for (int b = 0; b < kBursts && !tally.lost_a_wake(); ++b) {
                    std::vector<RequestPtr> burst;
                    for (std::size_t k = 0; k < kBurst; ++k) {
                        const bool set = random() % 2 == 0;
                        burst.emplace_back(quorvelin_client_execute_raw_async(
                            client.get(), set ? kSet : kGet, bytes, id.size(),
                            set ? &value : nullptr, set ? 1 : 0, 0, 0, 0));
                    }
                    std::shuffle(burst.begin(), burst.end(), random);
                    for (RequestPtr& request : burst) {
                        if (random() % 3 == 0) {
                            (void)quorvelin_client_request_cancel(request.get());
                        } else if (random() % 2 == 0) {
                            const Record record = take_record(timed_answer(tally, [&] {
                                return quorvelin_client_request_wait(request.get(), kWaitLimitMs);
                            }));
                            tally.slept_through += record == kWaitTimedOut;
                            tally.unanswered += record == kChannelClosed;
                        }
                        request.reset();
                    }
                }
            });
        }
    }
    EXPECT_EQ(tally.slept_through.load(), 0);
    EXPECT_EQ(tally.unanswered.load(), 0);
    // Jobs of freed handles may still run; their inputs come back as they end.
    EXPECT_EQ(reserved_once_settled(*client), 0u);
    const Result ping(quorvelin_client_execute_raw(client.get(), QUORVELIN_OPERATION_PING, nullptr,
                                                   0, nullptr, 0, 0, 0, 0));
    EXPECT_EQ(ping->status, QUORVELIN_RESULT_STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P(Transports, WaitWakeStress, kNativeTransports, NativeTransportName{});

}  // namespace
}  // namespace quorvelin::native::test
