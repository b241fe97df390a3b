#include <utility>

#include "quorvelin/native/admission/admission_settlement.hpp"
#include "quorvelin/native/jobs/job_bodies.hpp"

namespace quorvelin::native {
namespace {

// The body is the synchronous one. The reply sender rides along in its job record only
// because the record requires one; the body never touches it, and it comes back
// afterwards for the loop to deliver on. Should the body fault, the sender goes down with
// the record, which closes the channel: the request then reads that the channel closed.
template <class Body>
JobTask<NativeResult> run_and_settle(const core::ConnectedClient& client, Body body,
                                     ReplySender& reply, SharedAdmission& admission,
                                     JobTask<NativeResult> (*run)(const core::ConnectedClient&,
                                                                  Body&)) {
    NativeResult own = co_await run(client, body);
    reply = std::move(body.reply);
    NativeResult chosen = settle_admission(*admission, std::move(own));
    admission.reset();
    co_return chosen;
}

}  // namespace

JobTask<NativeResult> admitted_execute_job(core::ConnectedClient client, AsyncExecuteJob& job) {
    co_return co_await run_and_settle(client,
                                      ExecuteJob{
                                          .raw = job.raw,
                                          .operation = job.operation,
                                          .input_reservation = std::move(job.input_reservation),
                                          .key = std::move(job.key),
                                          .value = std::move(job.value),
                                          .reply = std::move(job.reply),
                                          .set_options = job.set_options,
                                      },
                                      job.reply, job.admission, &execute_job);
}

JobTask<NativeResult> admitted_structured_fields_job(core::ConnectedClient client,
                                                     AsyncStructuredFieldsJob& job) {
    co_return co_await run_and_settle(client,
                                      StructuredFieldsJob{
                                          .operation = job.operation,
                                          .canonical_key = std::move(job.canonical_key),
                                          .value = std::move(job.value),
                                          .reply = std::move(job.reply),
                                          .set_options = {},
                                      },
                                      job.reply, job.admission, &structured_fields_job);
}

}  // namespace quorvelin::native
