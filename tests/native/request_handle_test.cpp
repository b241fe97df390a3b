// Request handles without a worker: the test plays the job's side by hand (replying on the
// channel, closing it, moving the admission state) and checks every call's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

#include "native/async_test_support.hpp"
#include "quorvelin/core/budget/request_budget.hpp"

namespace quorvelin::native::test {
namespace {

using AS = AdmissionState;

constexpr std::uint32_t kCanceledState = QUORVELIN_REQUEST_STATE_CANCELED;
constexpr std::uint32_t kConsumed = QUORVELIN_REQUEST_STATE_CONSUMED;
constexpr std::uint32_t kInvalid = QUORVELIN_REQUEST_STATE_INVALID;
constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

const Record kValueRecord{0, 2, 0, "v"};
NativeResult value_reply() {
    return value_result({'v'});
}

Record wait(const HandFedRequest& h, std::uint64_t limit_ms = 0) {
    return take_record(quorvelin_client_request_wait(h.get(), limit_ms));
}
Record wait_mutation(const HandFedRequest& h, std::uint64_t limit_ms = 0) {
    return take_record(quorvelin_client_request_wait_mutation(h.get(), limit_ms));
}

TEST(RequestHandle, NullHandleReadsInvalid) {
    const Record null_request{3, 0, 1, "request pointer must not be null"};
    EXPECT_EQ(quorvelin_client_request_poll(nullptr), kInvalid);
    EXPECT_EQ(quorvelin_client_request_cancel(nullptr), kInvalid);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(nullptr, 0)), null_request);
    EXPECT_EQ(take_record(quorvelin_client_request_wait_mutation(nullptr, 0)), null_request);
    quorvelin_client_request_free(nullptr);
}

TEST(RequestHandle, FailedSubmissionIsReadyAtOnceAndHandsItsFailureOutOnce) {
    RequestPtr request(failed_request(invalid_argument_result("bad")).release());
    EXPECT_EQ(quorvelin_client_request_poll(request.get()), kReady);
    EXPECT_EQ(quorvelin_client_request_cancel(request.get()), kReady);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(request.get(), 0)),
              (Record{3, 0, 1, "bad"}));
    EXPECT_EQ(quorvelin_client_request_poll(request.get()), kConsumed);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(request.get(), 0)), kAlreadyConsumed);
    EXPECT_EQ(quorvelin_client_request_cancel(request.get()), kConsumed);
}

TEST(RequestHandle, PollStoresWhatArrivedForOneWait) {
    HandFedRequest h(false);
    EXPECT_EQ(quorvelin_client_request_poll(h.get()), kPending);
    h.reply(value_reply());
    EXPECT_EQ(quorvelin_client_request_poll(h.get()), kReady);
    EXPECT_EQ(quorvelin_client_request_poll(h.get()), kReady);
    EXPECT_EQ(wait(h), kValueRecord);
    EXPECT_EQ(quorvelin_client_request_poll(h.get()), kConsumed);
    EXPECT_EQ(wait(h), kAlreadyConsumed);
}

TEST(RequestHandle, PollOfAClosedChannelStoresTheClosedRecord) {
    HandFedRequest h(true);
    h.close();
    EXPECT_EQ(quorvelin_client_request_poll(h.get()), kReady);
    EXPECT_EQ(wait(h), kChannelClosed);
    EXPECT_EQ(wait(h), kAlreadyConsumed);
}

TEST(RequestHandle, WaitWithLimitZeroChecksWithoutWaitingAndCanBeRepeated) {
    HandFedRequest h(true, AS::Admitted);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(wait(h, 0), kWaitTimedOut);
        EXPECT_EQ(quorvelin_client_request_poll(h.get()), kPending);
    }
    EXPECT_EQ(wait(h, 1), kWaitTimedOut);
    // A plain wait gives nothing up.
    EXPECT_EQ(h.admission->load(), AS::Admitted);
    h.reply(set_outcome_result(core::SetOutcome::Created));
    EXPECT_EQ(wait(h, 0), kCreatedRecord);
    EXPECT_EQ(quorvelin_client_request_poll(h.get()), kConsumed);
    EXPECT_EQ(wait(h, 0), kAlreadyConsumed);
}

TEST(RequestHandle, WaitOfAClosedChannelConsumesTheHandle) {
    HandFedRequest h(false);
    h.close();
    EXPECT_EQ(wait(h, kForever), kChannelClosed);
    EXPECT_EQ(quorvelin_client_request_poll(h.get()), kConsumed);
    EXPECT_EQ(wait(h, 0), kAlreadyConsumed);
}

TEST(RequestHandle, WaitBlocksUntilTheReplyEvenWithALimitBeyondTheClock) {
    for (const std::uint64_t limit : {std::uint64_t{600'000}, kForever}) {
        SCOPED_TRACE(limit);
        HandFedRequest h(false, AS::Admitted);
        std::jthread worker([&] { h.reply(value_reply()); });
        EXPECT_EQ(wait(h, limit), kValueRecord);
    }
}

// A wait answers by what the channel holds when the wait starts, or gets before its limit:
// whether the reply came before the wait, while it slept or long after it began to sleep.
TEST(RequestHandle, AWaitAnswersByWhatTheChannelGets) {
    enum class Then { RepliedBefore, RepliedMeanwhile, RepliedLater, ClosedMeanwhile, Nothing };
    struct Case {
        const char* name;
        Then then;
        std::uint64_t limit_ms;
        Record expected;
    };
    const Case cases[] = {
        {"reply already there, limit 0", Then::RepliedBefore, 0, kValueRecord},
        {"reply meanwhile, no limit", Then::RepliedMeanwhile, kForever, kValueRecord},
        {"reply meanwhile, limited", Then::RepliedMeanwhile, 600'000, kValueRecord},
        {"reply later, no limit", Then::RepliedLater, kForever, kValueRecord},
        {"reply later, limited", Then::RepliedLater, 600'000, kValueRecord},
        {"closed meanwhile", Then::ClosedMeanwhile, kForever, kChannelClosed},
        {"nothing, limit 0", Then::Nothing, 0, kWaitTimedOut},
        {"nothing, limit 1 ms", Then::Nothing, 1, kWaitTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandFedRequest h(false, AS::Admitted);
        if (c.then == Then::RepliedBefore)
            h.reply(value_reply());
        std::jthread worker([&] {
            // Most likely after the wait has gone to sleep.
            if (c.then == Then::RepliedLater)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (c.then == Then::RepliedMeanwhile || c.then == Then::RepliedLater)
                h.reply(value_reply());
            else if (c.then == Then::ClosedMeanwhile)
                h.close();
        });
        EXPECT_EQ(wait(h, c.limit_ms), c.expected);
        worker.join();
        if (c.then == Then::Nothing) {
            h.reply(value_reply());
            EXPECT_EQ(wait(h, kForever), kValueRecord);
        }
    }
}

// Cancel of a Pending handle in every admission state, for a mutation and for a read.
TEST(RequestHandle, CancelSettlesTheAdmissionAndStoresItsRecord) {
    struct Case {
        AS before;
        bool mutation;
        std::uint32_t returned;
        AS after;
        Record stored;  // what the next wait hands out
    };
    const Case cases[] = {
        {AS::Queued, true, kCanceledState, AS::Withdrawn, kCanceled},
        {AS::Queued, false, kCanceledState, AS::Withdrawn, kCanceled},
        {AS::Admitted, true, kCanceledState, AS::CancelRequested, kUnknownAfterCancel},
        {AS::Admitted, false, kCanceledState, AS::CancelRequested, kCanceled},
        {AS::Withdrawn, true, kCanceledState, AS::Withdrawn, kCanceled},
        {AS::CancelRequested, true, kCanceledState, AS::CancelRequested, kUnknownAfterCancel},
        {AS::Abandoned, true, kCanceledState, AS::Abandoned, kUnknownAfterCancel},
        {AS::Abandoned, false, kCanceledState, AS::Abandoned, kCanceled},
        // The worker finished: its own record stays to be collected.
        {AS::Completed, true, kPending, AS::Completed, kCreatedRecord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "admission " << static_cast<int>(c.before) << " mutation " << c.mutation);
        HandFedRequest h(c.mutation, c.before);
        if (c.before == AS::Completed)
            h.reply(set_outcome_result(core::SetOutcome::Created));
        EXPECT_EQ(quorvelin_client_request_cancel(h.get()), c.returned);
        EXPECT_EQ(h.admission->load(), c.after);
        EXPECT_EQ(wait(h), c.stored);
    }
}

// The cancel's record is the request's answer: a later wait says it was taken, whatever the
// worker does meanwhile, and is never told to wait again.
TEST(RequestHandle, AWaitAfterCancelHandsOutTheRecordThenSaysItWasTaken) {
    HandFedRequest queued(true);
    EXPECT_EQ(quorvelin_client_request_cancel(queued.get()), kCanceledState);
    EXPECT_EQ(wait(queued), kCanceled);
    EXPECT_EQ(wait(queued), kAlreadyConsumed);
    queued.close();
    EXPECT_EQ(wait(queued), kAlreadyConsumed);

    HandFedRequest running(true, AS::Admitted);
    EXPECT_EQ(quorvelin_client_request_cancel(running.get()), kCanceledState);
    EXPECT_EQ(wait(running), kUnknownAfterCancel);
    EXPECT_EQ(wait(running), kAlreadyConsumed);
    running.reply(failure_result(QUORVELIN_RESULT_STATUS_OUTCOME_UNKNOWN,
                                 QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN,
                                 QUORVELIN_ERROR_CATEGORY_AMBIGUOUS_OUTCOME, "from the worker"));
    EXPECT_EQ(wait(running), kAlreadyConsumed);
}

TEST(RequestHandle, CancelChangesNothingOnceTheHandleIsSettled) {
    HandFedRequest twice(true, AS::Admitted);
    EXPECT_EQ(quorvelin_client_request_cancel(twice.get()), kCanceledState);
    twice.set_admission(AS::Abandoned);
    EXPECT_EQ(quorvelin_client_request_cancel(twice.get()), kCanceledState);
    EXPECT_EQ(twice.admission->load(), AS::Abandoned);
    EXPECT_EQ(wait(twice), kUnknownAfterCancel);

    HandFedRequest polled(true, AS::Admitted);
    polled.reply(value_reply());
    EXPECT_EQ(quorvelin_client_request_poll(polled.get()), kReady);
    EXPECT_EQ(quorvelin_client_request_cancel(polled.get()), kReady);
    EXPECT_EQ(polled.admission->load(), AS::Admitted);
    EXPECT_EQ(wait(polled), kValueRecord);
    EXPECT_EQ(quorvelin_client_request_cancel(polled.get()), kConsumed);

    HandFedRequest broken(false);
    broken.get()->state.store(9);
    EXPECT_EQ(quorvelin_client_request_poll(broken.get()), kInvalid);
    EXPECT_EQ(quorvelin_client_request_cancel(broken.get()), kInvalid);
    EXPECT_EQ(broken.admission->load(), AS::Queued);
}

// A timed-out wait_mutation gives the request up in whatever admission state it finds but
// Completed (below); the mutation flag is not consulted. An unknown outcome is the request's
// answer: a later wait says it was taken. A plain timeout leaves the handle Pending and usable.
TEST(RequestHandle, WaitMutationAfterATimeoutSettlesTheAdmission) {
    struct Case {
        AS before;
        AS after;
        Record returned;
    };
    const Case cases[] = {
        {AS::Queued, AS::Withdrawn, kWaitTimedOut},
        {AS::Admitted, AS::CancelRequested, kUnknownAfterTimeout},
        {AS::Withdrawn, AS::Withdrawn, kWaitTimedOut},
        {AS::CancelRequested, AS::CancelRequested, kUnknownAfterTimeout},
        {AS::Abandoned, AS::Abandoned, kUnknownAfterTimeout},
    };
    for (const bool mutation : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "admission " << static_cast<int>(c.before) << " mutation " << mutation);
            HandFedRequest h(mutation, c.before);
            EXPECT_EQ(wait_mutation(h, 0), c.returned);
            EXPECT_EQ(h.admission->load(), c.after);
            const bool answered = c.returned == kUnknownAfterTimeout;
            EXPECT_EQ(quorvelin_client_request_poll(h.get()), answered ? kConsumed : kPending);
            EXPECT_EQ(wait(h), answered ? kAlreadyConsumed : kWaitTimedOut);
        }
    }
}

// A request that completed answers its own record through wait_mutation, whatever it says:
// the worker's verdict is definite, a Timeout one (nothing was sent) included, and never
// becomes an unknown outcome. The record may be there when the wait begins, or come just
// after the wait's limit passed, the worker having finished by then.
TEST(RequestHandle, WaitMutationHandsOutTheWorkersOwnAnswer) {
    struct Case {
        const char* name;
        NativeResult (*answer)();
        Record expected;
    };
    const Case cases[] = {
        {"created", [] { return set_outcome_result(core::SetOutcome::Created); }, kCreatedRecord},
        {"refused by the server",
         [] {
             return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                                   QUORVELIN_ERROR_CATEGORY_SERVER, "server said no");
         },
         Record{3, 0, 5, "server said no"}},
        {"timed out before it was sent",
         [] {
             return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                                   QUORVELIN_ERROR_CATEGORY_TIMEOUT, "client operation timed out");
         },
         Record{3, 0, 3, "client operation timed out"}},
        {"unknown after it was sent",
         [] {
             return failure_result(QUORVELIN_RESULT_STATUS_OUTCOME_UNKNOWN,
                                   QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN,
                                   QUORVELIN_ERROR_CATEGORY_AMBIGUOUS_OUTCOME, "SET is unknown");
         },
         Record{5, 12, 10, "SET is unknown"}},
    };
    for (const Case& c : cases) {
        for (const bool after_limit : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (after_limit ? ", after" : ", before")
                                            << " the wait's limit");
            HandFedRequest h(true, AS::Completed);
            std::jthread worker;
            if (after_limit) {
                worker = std::jthread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    h.reply(c.answer());
                });
            } else {
                h.reply(c.answer());
            }
            EXPECT_EQ(wait_mutation(h, 0), c.expected);
            EXPECT_EQ(h.admission->load(), AS::Completed);
            EXPECT_EQ(quorvelin_client_request_poll(h.get()), kConsumed);
            EXPECT_EQ(wait(h), kAlreadyConsumed);
        }
    }

    // Refused at submission, so never sent: its own record too.
    RequestPtr refused(
        failed_request(failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                                      QUORVELIN_ERROR_CATEGORY_TIMEOUT, "too far"))
            .release());
    EXPECT_EQ(take_record(quorvelin_client_request_wait_mutation(refused.get(), 0)),
              (Record{3, 0, 3, "too far"}));
}

TEST(RequestHandle, FreeWithoutCancelLeavesTheJobRunningAndReleasesWhatTheHandleHeld) {
    auto budget = core::new_request_budget(1024);
    HandFedRequest h(true, AS::Queued);
    // Freed while queued: the admission is not withdrawn, and a later reply finds nobody.
    SharedAdmission admission = h.admission;
    std::optional<ReplySender> sender = std::move(h.sender);
    h.admission.reset();
    h.request.reset();
    EXPECT_EQ(admission->load(), AS::Queued);
    EXPECT_EQ(admission.use_count(), 1);
    NativeResult late = value_reply();
    auto reservation = core::try_reserve_request_budget(budget, 100);
    ASSERT_TRUE(reservation);
    late.budget_reservations.push_back(std::move(*reservation));
    auto refused = sender->send(std::move(late));
    ASSERT_FALSE(refused);
    refused.error().budget_reservations.clear();
    EXPECT_EQ(budget->reserved(), 0u);

    // A result stored by poll goes with the handle.
    HandFedRequest stored(false, AS::Admitted);
    NativeResult held = value_reply();
    auto held_reservation = core::try_reserve_request_budget(budget, 200);
    ASSERT_TRUE(held_reservation);
    held.budget_reservations.push_back(std::move(*held_reservation));
    stored.reply(std::move(held));
    EXPECT_EQ(quorvelin_client_request_poll(stored.get()), kReady);
    EXPECT_EQ(budget->reserved(), 200u);
    stored.request.reset();
    EXPECT_EQ(budget->reserved(), 0u);
}

// A wait that queues for the receiver while a poll holds it must find the result the poll
// stored, not the emptied channel.
TEST(RequestHandle, WaitRacingPollAlwaysGetsTheResult) {
    for (int round = 0; round < 150; ++round) {
        HandFedRequest h(false, AS::Admitted);
        std::atomic<bool> go{false};
        std::jthread poller([&] {
            while (!go.load())
                std::this_thread::yield();
            while (quorvelin_client_request_poll(h.get()) == kPending)
                std::this_thread::yield();
        });
        std::jthread waiter([&] {
            while (!go.load())
                std::this_thread::yield();
            EXPECT_EQ(wait(h, kForever), kValueRecord);
        });
        go.store(true);
        h.reply(value_reply());
    }
}

// Whoever wins between cancel and a poll that found a result, the handle says one thing:
// a cancel that answered Canceled left its record for the next wait.
TEST(RequestHandle, CancelRacingPollKeepsTheCancellationRecord) {
    for (int round = 0; round < 150; ++round) {
        HandFedRequest h(false, AS::Admitted);
        h.reply(value_reply());
        std::atomic<bool> go{false};
        std::atomic<std::uint32_t> polled{kPending};
        std::atomic<std::uint32_t> canceled{kPending};
        {
            std::jthread poller([&] {
                while (!go.load())
                    std::this_thread::yield();
                polled = quorvelin_client_request_poll(h.get());
            });
            std::jthread canceler([&] {
                while (!go.load())
                    std::this_thread::yield();
                canceled = quorvelin_client_request_cancel(h.get());
            });
            go.store(true);
        }
        if (canceled == kCanceledState) {
            EXPECT_EQ(polled.load(), kCanceledState);
            EXPECT_EQ(wait(h), kCanceled);
        } else {
            EXPECT_EQ(canceled.load(), kReady);
            EXPECT_EQ(polled.load(), kReady);
            EXPECT_EQ(wait(h), kValueRecord);
        }
    }
}

}  // namespace
}  // namespace quorvelin::native::test
