// Placeholder until the namespace jobs land.
#include "quorvelin/native/jobs/job_bodies.hpp"

namespace quorvelin::native {
namespace {
NativeResult not_built() {
    return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                          QUORVELIN_ERROR_CATEGORY_INTERNAL, "not built yet");
}
}  // namespace

JobTask<std::expected<NativeResult, core::ClientError>> scoped_execute_job(
    const core::ConnectedClient&, ScopedExecuteJob&) {
    co_return not_built();
}
JobTask<NativeResult> namespace_open_job(const core::ConnectedClient&, OpenNamespaceJob&) {
    co_return not_built();
}
JobTask<NativeResult> namespace_policy_update_job(const core::ConnectedClient&,
                                                  UpdateNamespacePolicyJob&) {
    co_return not_built();
}
JobTask<NativeResult> namespace_delete_job(const core::ConnectedClient&, DeleteNamespaceJob&) {
    co_return not_built();
}

}  // namespace quorvelin::native
