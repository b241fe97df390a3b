// The worker's settlement of a finished asynchronous job, state by state.
#include "quorvelin/native/admission/admission_settlement.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "native/async_test_support.hpp"
#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::native::test {
namespace {

using AS = AdmissionState;

// Settling moves the admission to its final state and decides whose record the caller gets. After
// a cancel or an abandonment the job's own record is replaced, and only then does the mutation
// flag matter: a mutation may have taken effect, so its outcome is unknown, while any other
// request is simply canceled.
TEST(AdmissionSettlement, KeepsTheJobsRecordOnlyWhenNobodyGaveTheRequestUp) {
    struct Case {
        AS before;
        bool mutation;
        AS after;
        std::optional<Record> replacement;  // none: the job's own record
    };
    const Case cases[] = {
        {AS::Admitted, true, AS::Completed, std::nullopt},
        {AS::Admitted, false, AS::Completed, std::nullopt},
        {AS::Completed, true, AS::Completed, std::nullopt},
        {AS::CancelRequested, true, AS::Abandoned, kUnknownAfterCancel},
        {AS::CancelRequested, false, AS::Abandoned, kCanceled},
        {AS::Abandoned, true, AS::Abandoned, kUnknownAfterCancel},
        {AS::Abandoned, false, AS::Abandoned, kCanceled},
    };
    auto budget = core::new_request_budget(1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "admission " << static_cast<int>(c.before) << " mutation " << c.mutation);
        RequestAdmission admission(c.mutation, c.before);
        // A failure of the job is settled like a success.
        NativeResult own =
            failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                           QUORVELIN_ERROR_CATEGORY_TIMEOUT, "job timed out");
        auto reservation = core::try_reserve_request_budget(budget, 64);
        ASSERT_TRUE(reservation);
        // The result now owns the 64 reserved bytes. They are freed with it at the end of each
        // pass, so the next case starts from 0 again.
        own.budget_reservations.push_back(std::move(*reservation));

        settle_admission(admission, own);
        const NativeResult& chosen = own;
        EXPECT_EQ(admission.load(), c.after);
        EXPECT_EQ(record_of(chosen), c.replacement.value_or(Record{3, 0, 3, "job timed out"}));
        // A replaced record is gone with everything it kept counted.
        EXPECT_EQ(budget->reserved(), c.replacement ? 0u : 64u);
        EXPECT_EQ(chosen.client, nullptr);
    }
}

// Settling checks the state before changing anything, so after the fault the admission still holds
// the value it began with.
TEST(AdmissionSettlement, AJobTheWorkerNeverAdmittedIsAnInternalFault) {
    struct Case {
        std::uint8_t state;
        const char* text;
    };
    // 0 and 2 are known states in which no worker has admitted the job; 6 and 255 are no state at
    // all and get a different message.
    const Case cases[] = {
        {0, "FFI request completion requires worker admission"},
        {2, "FFI request completion requires worker admission"},
        {6, "FFI request admission state must be a known discriminator"},
        {255, "FFI request admission state must be a known discriminator"},
    };
    for (const Case& c : cases) {
        RequestAdmission admission(true, static_cast<AS>(c.state));
        try {
            NativeResult own = done_result();
            settle_admission(admission, own);
            // Reached only if settling did not throw.
            ADD_FAILURE() << "no fault for state " << int{c.state};
        } catch (const InternalFault& fault) {
            EXPECT_STREQ(fault.what(), c.text);
        }
        EXPECT_EQ(static_cast<std::uint8_t>(admission.load()), c.state);
    }
}

}  // namespace
}  // namespace quorvelin::native::test
