// Admission moves only along its five transitions, by compare-and-swap, and exactly one
// side wins each race between the caller and the worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "quorvelin/native/admission/request_admission.hpp"
#include "quorvelin/quorvelin_client.h"

namespace quorvelin::native::test {
namespace {

using enum AdmissionState;
// Tries the admission state machine exhaustively on one thread, then lets two threads contend for
// it. The sweeps take their source, target and current states from this array, so a state missing
// here goes untested. Each check compares the boolean returned by transition() with the state
// load() shows afterwards, because a refused move must also leave the state alone. A separate
// table pins which operation codes the two mutation predicates accept.
constexpr std::array ALL_STATES{Queued, Admitted, Withdrawn, CancelRequested, Completed, Abandoned};

TEST(RequestAdmission, OnlyTheFiveTransitionsExist) {
    // The loops derive their expectation from this list: six states give 36 ordered pairs,
    // self-moves included, so 31 of them must be refused.
    const std::array<std::pair<AdmissionState, AdmissionState>, 5> allowed{{
        {Queued, Admitted},
        {Queued, Withdrawn},
        {Admitted, CancelRequested},
        {Admitted, Completed},
        {CancelRequested, Abandoned},
    }};
    for (AdmissionState from : ALL_STATES) {
        for (AdmissionState to : ALL_STATES) {
            SCOPED_TRACE(testing::Message() << int(from) << " -> " << int(to));
            const bool exists = std::ranges::find(allowed, std::pair{from, to}) != allowed.end();
            // A fresh admission for each pair keeps an accepted move from changing the start of
            // the next one. A self-move such as Queued to Queued must return false even though the
            // state would look the same either way.
            RequestAdmission admission(false, from);
            EXPECT_EQ(admission.transition(from, to), exists);
            EXPECT_EQ(admission.load(), exists ? to : from);
            // From any other current state the same move changes nothing.
            for (AdmissionState current : ALL_STATES) {
                if (current == from) {
                    continue;
                }
                RequestAdmission other(true, current);
                EXPECT_FALSE(other.transition(from, to));
                EXPECT_EQ(other.load(), current);
            }
        }
    }
}

TEST(RequestAdmission, SettledStatesStaySettled) {
    // A cancel after completion, or a pick-up after withdrawal, finds nothing to do.
    for (AdmissionState settled : {Withdrawn, Completed, Abandoned}) {
        // One admission serves the whole inner loop, since no attempt may change it; the final
        // load() would expose a move that slipped through.
        RequestAdmission admission(true, settled);
        for (AdmissionState to : ALL_STATES) {
            EXPECT_FALSE(admission.transition(Queued, to));
            EXPECT_FALSE(admission.transition(Admitted, to));
            EXPECT_FALSE(admission.transition(settled, to));
        }
        EXPECT_EQ(admission.load(), settled);
    }
}

TEST(RequestAdmission, MutationCodes) {
    struct Case {
        std::uint32_t code;
        bool execute;
        bool structured;
    };
    // The predicates agree on SET and DELETE but part on SET_JSON, SET_STRUCTURED and SET_V0,
    // which count as mutations only for the execute calls. The namespace update and delete codes
    // count for neither.
    const Case cases[] = {
        {QUORVELIN_OPERATION_PING, false, false},
        {QUORVELIN_OPERATION_GET, false, false},
        {QUORVELIN_OPERATION_SET, true, true},
        {QUORVELIN_OPERATION_DELETE, true, true},
        {QUORVELIN_OPERATION_EXPERIMENTAL_STATS, false, false},
        {QUORVELIN_OPERATION_EXPERIMENTAL_SYNC, false, false},
        {QUORVELIN_OPERATION_NAMESPACE_OPEN, false, false},
        {QUORVELIN_OPERATION_NAMESPACE_UPDATE_POLICY, false, false},
        {QUORVELIN_OPERATION_NAMESPACE_DELETE, false, false},
        {QUORVELIN_OPERATION_GET_JSON, false, false},
        {QUORVELIN_OPERATION_SET_JSON, true, false},
        {QUORVELIN_OPERATION_GET_STRUCTURED, false, false},
        {QUORVELIN_OPERATION_SET_STRUCTURED, true, false},
        {QUORVELIN_OPERATION_GET_V0, false, false},
        {QUORVELIN_OPERATION_SET_V0, true, false},
        {QUORVELIN_OPERATION_RECONNECT, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(execute_code_is_mutation(c.code), c.execute);
        EXPECT_EQ(structured_code_is_mutation(c.code), c.structured);
    }
}

// The worker picks up while the caller cancels: whichever wins, the state ends in exactly
// one of the two outcomes the winner allows.
TEST(RequestAdmission, PickUpRacingCancelHasOneWinner) {
    for (int round = 0; round < 100; ++round) {
        RequestAdmission admission(true, Queued);
        // Both threads spin on this flag, so the cost of starting a thread has less say in who
        // wins a round.
        std::atomic<bool> go{false};
        // Plain bools are enough: each is written by one thread and read only after join(), which
        // orders the write before the read.
        bool picked_up = false;
        bool withdrawn = false;
        bool cancel_requested = false;
        std::thread worker([&] {
            while (!go.load()) {
            }
            picked_up = admission.transition(Queued, Admitted);
        });
        std::thread caller([&] {
            while (!go.load()) {
            }
            withdrawn = admission.transition(Queued, Withdrawn);
            // Losing the first move means the worker has already reached Admitted, its only move,
            // so the second attempt must succeed.
            if (!withdrawn) {
                cancel_requested = admission.transition(Admitted, CancelRequested);
            }
        });
        go.store(true);
        worker.join();
        caller.join();
        ASSERT_NE(picked_up, withdrawn);
        ASSERT_EQ(cancel_requested, picked_up);
        ASSERT_EQ(admission.load(), picked_up ? CancelRequested : Withdrawn);
        // Completion after a cancel request becomes abandonment, never completion.
        if (picked_up) {
            ASSERT_FALSE(admission.transition(Admitted, Completed));
            ASSERT_TRUE(admission.transition(CancelRequested, Abandoned));
        }
    }
}

}  // namespace
}  // namespace quorvelin::native::test
