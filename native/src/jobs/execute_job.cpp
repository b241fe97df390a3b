// Placeholder until the execute job lands.
#include "quorvelin/native/jobs/job_bodies.hpp"

namespace quorvelin::native {

JobTask<NativeResult> execute_job(const core::ConnectedClient&, ExecuteJob&) {
    co_return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                             QUORVELIN_ERROR_CATEGORY_INTERNAL, "not built yet");
}

JobTask<NativeResult> structured_fields_job(const core::ConnectedClient&, StructuredFieldsJob&) {
    co_return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                             QUORVELIN_ERROR_CATEGORY_INTERNAL, "not built yet");
}

}  // namespace quorvelin::native
