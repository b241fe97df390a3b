// Many asynchronous requests from several threads with random polls, waits, cancels and
// frees, on both worker transports: every handle is answered, none twice, the channel only
// closes on a withdrawn job, and the client's budget ends where it started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "native/async_test_support.hpp"
#include "native/native_test_support.hpp"

namespace quorvelin::native::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer slows every exchange by an order of magnitude; CI's two cores keep the
// run under half a minute with a fifth of the requests.
constexpr int kRequests = 2'000;
#else
constexpr int kRequests = 10'000;
#endif
constexpr int kThreads = 8;
constexpr std::size_t kInFlightPerThread = 8;

enum class Script : std::uint8_t { Poll, ShortWait, Cancel, CancelAtOnce, WaitMutation, Free };

struct Outcome {
    std::atomic<int> answered{0};
    std::atomic<int> freed{0};
    std::atomic<int> withdrawn{0};
    std::atomic<int> abandoned{0};
    std::mutex mutex;
    std::vector<std::string> failures;

    void fail(std::string what) {
        std::lock_guard lock(mutex);
        if (failures.size() < 10)
            failures.push_back(std::move(what));
    }
};

struct InFlight {
    RequestPtr request;
    Script script;
    bool mutation;
};

class AsyncStress : public NativeTransportTest {
  protected:
    // Submits a raw GET or SET of one of a few keys, so requests of one item overlap.
    InFlight submit(std::mt19937& random) {
        const std::string id = "k" + std::to_string(random() % 16);
        const bool mutation = random() % 2 == 0;
        const std::uint8_t value = 'v';
        auto* ids = reinterpret_cast<const std::uint8_t*>(id.data());
        RequestPtr request(quorvelin_client_execute_raw_async(
            client_.get(), mutation ? 3 : 2, ids, id.size(), mutation ? &value : nullptr,
            mutation ? 1 : 0, 0, 0, 0));
        return {std::move(request), static_cast<Script>(random() % 6), mutation};
    }

    // Runs the handle's script, then waits until it is consumed, counting what it handed
    // out: one record, the worker side's or the one a cancel or a timed-out wait_mutation
    // made, which is then its answer.
    void finish(InFlight flight, std::mt19937& random, Outcome& outcome) {
        NativeRequest* request = flight.request.get();
        const int expected = 1;
        std::vector<Record> records;
        auto take = [&](NativeResult* result) {
            Record record = take_record(result);
            if (record != kWaitTimedOut)
                records.push_back(std::move(record));
        };
        switch (flight.script) {
            case Script::Poll:
                for (std::uint32_t i = random() % 4; i > 0; --i)
                    (void)quorvelin_client_request_poll(request);
                break;
            case Script::ShortWait:
                take(quorvelin_client_request_wait(request, random() % 3));
                break;
            case Script::Cancel:
                take(quorvelin_client_request_wait(request, random() % 2));
                [[fallthrough]];
            case Script::CancelAtOnce:
                (void)quorvelin_client_request_cancel(request);
                break;
            case Script::WaitMutation: {
                Record record =
                    take_record(quorvelin_client_request_wait_mutation(request, random() % 2));
                if (record != kWaitTimedOut)
                    records.push_back(std::move(record));
                break;
            }
            case Script::Free:
                ++outcome.freed;
                return;
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            Record record = take_record(quorvelin_client_request_wait(request, 1000));
            if (record == kAlreadyConsumed)
                break;
            if (record == kWaitTimedOut) {
                if (std::chrono::steady_clock::now() > deadline) {
                    outcome.fail("a request was never answered");
                    return;
                }
                continue;
            }
            records.push_back(std::move(record));
        }
        const AdmissionState admission = request->admission->load();
        outcome.withdrawn += admission == AdmissionState::Withdrawn;
        // A give-up answers at once: the worker may not have settled it yet.
        outcome.abandoned +=
            admission == AdmissionState::Abandoned || admission == AdmissionState::CancelRequested;
        if (static_cast<int>(records.size()) != expected) {
            outcome.fail("handed out " + std::to_string(records.size()) + " records, expected " +
                         std::to_string(expected));
        }
        // A closed channel means a withdrawn job, and an abandoned one answers only the
        // stand-in record or the caller's own unknown outcome.
        const Record& last = records.empty() ? kAlreadyConsumed : records.back();
        if (last == kChannelClosed && admission != AdmissionState::Withdrawn)
            outcome.fail("channel closed without a withdrawal");
        if (admission == AdmissionState::Abandoned && last != kUnknownAfterTimeout &&
            last != (flight.mutation ? kUnknownAfterCancel : kCanceled)) {
            outcome.fail("an abandoned request delivered its own result");
        }
        ++outcome.answered;
    }

    void run_thread(int index, Outcome& outcome) {
        std::mt19937 random(static_cast<std::uint32_t>(index) * 7919u + 17u);
        std::deque<InFlight> window;
        for (int i = 0; i < kRequests / kThreads; ++i) {
            window.push_back(submit(random));
            if (window.size() >= kInFlightPerThread) {
                finish(std::move(window.front()), random, outcome);
                window.pop_front();
            }
        }
        while (!window.empty()) {
            finish(std::move(window.front()), random, outcome);
            window.pop_front();
        }
    }

    Client client_;
};

TEST_P(AsyncStress, EveryHandleIsAnsweredOnceAndTheBudgetReturnsToZero) {
    client_ = connected();
    ASSERT_NE(client_, nullptr);
    Outcome outcome;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] { run_thread(t, outcome); });
    }
    for (const std::string& failure : outcome.failures)
        ADD_FAILURE() << failure;
    EXPECT_EQ(outcome.answered + outcome.freed, kRequests);
    // Both kinds of give-up happened, so the races they stand for were exercised.
    EXPECT_GT(outcome.withdrawn, 0);
    EXPECT_GT(outcome.abandoned, 0);

    // Freed requests may still be running; their inputs come back when they end.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (client_->request_budget->reserved() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(client_->request_budget->reserved(), 0u);
    // The worker still serves.
    EXPECT_EQ(
        take_record(quorvelin_client_execute_raw(client_.get(), 1, nullptr, 0, nullptr, 0, 0, 0, 0))
            .status,
        0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, AsyncStress, kNativeTransports, NativeTransportName{});

}  // namespace
}  // namespace quorvelin::native::test
