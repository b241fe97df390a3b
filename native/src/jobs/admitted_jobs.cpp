// Placeholder until the asynchronous jobs land.
#include "quorvelin/native/jobs/job_bodies.hpp"

namespace quorvelin::native {

JobTask<NativeResult> admitted_execute_job(core::ConnectedClient, AsyncExecuteJob&) {
    co_return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                             QUORVELIN_ERROR_CATEGORY_INTERNAL, "not built yet");
}
JobTask<NativeResult> admitted_structured_fields_job(core::ConnectedClient,
                                                     AsyncStructuredFieldsJob&) {
    co_return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                             QUORVELIN_ERROR_CATEGORY_INTERNAL, "not built yet");
}

}  // namespace quorvelin::native
