#pragma once

// The caller's side of a synchronous job: one deadline (now + the client's request
// timeout) bounds both the wait for room on the queue and the worker's work on the job;
// the caller waits for the worker's verdict a small margin past it.

#include <expected>
#include <optional>
#include <utility>

#include "quorvelin/core/error/operation.hpp"
#include "quorvelin/native/client/native_client.hpp"
#include "quorvelin/native/client/worker_job.hpp"
#include "quorvelin/runtime/clock.hpp"

namespace quorvelin::native {

// now + the client's request timeout, or the (Failed, Error, Timeout) clock-range record.
std::expected<runtime::Instant, NativeResult> submission_deadline(const NativeClient& client);

// Sends within the deadline; otherwise the job is dropped unrun (its reservation released)
// and the (Rejected, Error, ResourceLimit) queue record comes back.
std::expected<void, NativeResult> send_job_until(NativeClient& client, WorkerJob&& job,
                                                 runtime::Instant deadline);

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

// The whole sequence for a job of kind `Job` built in its record but for its reply sender,
// which the submission puts in: the job moves once, into the queue. Its inputs are
// released unsent when the deadline cannot be computed.
template <class Job>
NativeResult submit_built_and_wait(NativeClient& client, WorkerJob&& job) {
    auto deadline = submission_deadline(client);
    if (!deadline)
        return std::move(deadline.error());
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
