/*
 * Decides, once a request's work has ended, whether its own result stands or gives way to a
 * cancellation. settle_admission moves the shared admission state to a terminal value by
 * compare-and-swap and replaces the result only where cancellation won. The two builders make that
 * replacement, which differs for mutations.
 */
#include "quorvelin/native/admission/admission_settlement.hpp"

#include <format>
#include <utility>

#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::native {

NativeResult unknown_outcome_result(ErrorCategory cause, std::string_view after) {
    return outcome_unknown_result(cause,
                                  std::format("mutation outcome is unknown after {}", after));
}

NativeResult cancellation_result(bool mutation) {
    // A mutation may already have taken effect, so it is reported as unknown, not as canceled.
    if (mutation)
        return unknown_outcome_result(QUORVELIN_ERROR_CATEGORY_CANCELED, "cancellation");
    return failure_result(QUORVELIN_RESULT_STATUS_CANCELED, QUORVELIN_RESULT_KIND_CANCELED,
                          QUORVELIN_ERROR_CATEGORY_CANCELED, "request canceled");
}

void settle_admission(RequestAdmission& admission, NativeResult& own) {
    for (;;) {
        // A failed exchange means a caller moved the state meanwhile: read it again.
        switch (const AdmissionState seen = admission.load()) {
            case AdmissionState::Admitted:
                // On success the caller's result stays untouched; if a cancel request lands after
                // the load, this fails and the next pass takes the CancelRequested branch.
                if (admission.transition(seen, AdmissionState::Completed))
                    return;
                continue;
            case AdmissionState::CancelRequested:
                if (admission.transition(seen, AdmissionState::Abandoned)) {
                    own = cancellation_result(admission.mutation);
                    return;
                }
                continue;
            case AdmissionState::Completed:
                return;
            case AdmissionState::Abandoned:
                own = cancellation_result(admission.mutation);
                return;
            // Settling is valid only after pick-up has moved Queued to Admitted.
            case AdmissionState::Queued:
            case AdmissionState::Withdrawn:
                internal_fault("FFI request completion requires worker admission");
        }
        internal_fault("FFI request admission state must be a known discriminator");
    }
}

}  // namespace quorvelin::native
