#pragma once

// The caller's side of a synchronous job: one deadline (now + the client's request
// timeout) bounds both the wait for room on the queue and the worker's work on the job;
// the caller waits for the worker's verdict a small margin past it.

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "quorvelin/core/error/operation.hpp"
#include "quorvelin/native/client/native_client.hpp"
#include "quorvelin/native/client/worker_job.hpp"
#include "quorvelin/runtime/clock.hpp"

namespace quorvelin::native {

// What every send to the client's queue does once its job is in: a worker asleep with its
// runtime lent out wakes for it.
void job_queued(NativeClient& client);

// now + the client's request timeout, or the (Failed, Error, Timeout) clock-range record.
std::expected<runtime::Instant, NativeResult> submission_deadline(const NativeClient& client);

// Sends within the deadline; otherwise the job is dropped unrun (its reservation released)
// and the (Rejected, Error, ResourceLimit) queue record comes back.
std::expected<void, NativeResult> send_job_until(NativeClient& client, WorkerJob&& job,
                                                 runtime::Instant deadline);

// Sends only when the queue has room now: a full queue gives queue_full_result(), a
// stopped worker (Failed, Error, Closed); the job is dropped unrun either way.
std::expected<void, NativeResult> try_send_job(NativeClient& client, WorkerJob&& job);

// (Rejected, Error, ResourceLimit) "client worker queue is full": the refusal of a
// submission that does not wait for room.
NativeResult queue_full_result();

// Whether a job sent now would find the queue full: lets a submission that would be
// refused skip copying its inputs. Room may still go before the send.
bool job_queue_full(const NativeClient& client);

// The worker's reply unchanged, waited for until the deadline plus the verdict margin and
// no longer; past that, "client operation timed out: {}" when the worker had not started
// the job (it then never does) or the job has no `mutation`, and otherwise that mutation's
// OutcomeUnknown with the timeout as its cause: the worker's later answer is dropped. The
// timeout text too when the job was dropped without a reply.
NativeResult await_verdict(ReplyReceiver& receiver, runtime::Instant deadline,
                           std::optional<core::Operation> mutation);

// What a synchronous caller reads when its deadline passes before the reply; the worker
// answers the same when it ends a job at that deadline.
NativeResult reply_deadline_passed_result();

// The end of every sequence below: `job`, its reply sender in, goes to the queue within the
// deadline, then the reply comes from `receiver`.
NativeResult send_and_await(NativeClient& client, WorkerJob&& job, ReplyReceiver& receiver,
                            runtime::Instant deadline);

// The job's verdict, run on the calling thread with the same deadline and the same
// verdicts as the worker's, when the worker is idle; nothing otherwise (the job is
// untouched and goes to the queue).
std::optional<NativeResult> run_inline(NativeClient& client, WorkerJob& job,
                                       runtime::Instant deadline);

// The job kinds a caller may run inline: those the worker runs as one synchronous body.
template <class Job>
inline constexpr bool kRunsInline =
    std::is_same_v<Job, ExecuteJob> || std::is_same_v<Job, StructuredFieldsJob> ||
    std::is_same_v<Job, OpenNamespaceJob> || std::is_same_v<Job, UpdateNamespacePolicyJob> ||
    std::is_same_v<Job, DeleteNamespaceJob>;

// The whole sequence for a job of kind `Job` built in its record but for its reply sender,
// which the submission puts in: the job moves once, into the queue, unless it runs inline.
// Its inputs are released unsent when the deadline cannot be computed.
template <class Job>
NativeResult submit_built_and_wait(NativeClient& client, WorkerJob&& job) {
    auto deadline = submission_deadline(client);
    if (!deadline)
        return std::move(deadline.error());
    if constexpr (kRunsInline<Job>) {
        if (auto verdict = run_inline(client, job, *deadline))
            return std::move(*verdict);
    }
    auto [sender, receiver] = runtime::make_reply_channel(client.reply_states.take());
    std::get_if<Job>(&job.payload)->reply = std::move(sender);
    return send_and_await(client, std::move(job), receiver, *deadline);
}

// The same for a job built on its own, which moves into its record first.
template <class Job>
NativeResult submit_and_wait(NativeClient& client, Job job) {
    return submit_built_and_wait<Job>(client, WorkerJob{std::move(job)});
}

}  // namespace quorvelin::native
