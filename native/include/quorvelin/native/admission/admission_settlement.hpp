#pragma once

// The worker's side of an asynchronous request once its job body has finished, and the
// record that stands in for a result the caller gave up on.

#include <string_view>

#include "quorvelin/native/admission/request_admission.hpp"
#include "quorvelin/native/records/native_result.hpp"

namespace quorvelin::native {

// "mutation outcome is unknown after {after}": a mutation that may have been applied, left
// unknown by `cause`.
NativeResult unknown_outcome_result(ErrorCategory cause, std::string_view after);

// What a request given up while it may have run is told: an unknown outcome for a
// mutation, a plain cancellation otherwise.
NativeResult cancellation_result(bool mutation);

// Moves Admitted to Completed (the body's own record `own` stands) or CancelRequested to
// Abandoned (`own` is dropped and replaced in place). Any other state breaks the rule that
// the worker admitted the job, and raises an internal fault.
void settle_admission(RequestAdmission& admission, NativeResult& own);

}  // namespace quorvelin::native
