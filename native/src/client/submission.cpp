/*
 * Carries a request from the calling side to its answer: a deadline is computed, then the job is
 * either run inline on the runtime or queued for the worker, whose reply is awaited. In
 * send_and_await one deadline bounds both the wait for queue room and the wait for the reply, so
 * time spent on the first is taken from the second. The mutation a job carries is noted before the
 * job is moved away, because a late reply has to tell a request that was not sent from one whose
 * outcome is unknown. Both ways of queueing finish with job_queued, which wakes a sleeping worker.
 */
#include "quorvelin/native/client/submission.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/native/client/job_deadline.hpp"
#include "quorvelin/native/client/runtime_turn.hpp"
#include "quorvelin/quorvelin_client.h"

namespace quorvelin::native {
namespace {

NativeResult with_cause(ResultStatus status, ErrorCategory category, std::string_view prefix,
                        std::string_view cause) {
    std::string text(prefix);
    text += cause;
    return failure_result(status, QUORVELIN_RESULT_KIND_ERROR, category, text);
}

// The request of an item operation's code whose outcome is unknown once it may have left.
std::optional<core::Operation> item_mutation(std::uint32_t operation) {
    // A code not listed here counts as having no mutation, so its timeout is reported as a plain
    // one; a new code that changes data needs its own case.
    switch (operation) {
        case QUORVELIN_OPERATION_SET:
        case QUORVELIN_OPERATION_SET_JSON:
        case QUORVELIN_OPERATION_SET_STRUCTURED:
        case QUORVELIN_OPERATION_SET_V0:
            return core::Operation::Set;
        case QUORVELIN_OPERATION_DELETE:
            return core::Operation::Delete;
        case QUORVELIN_OPERATION_EXPERIMENTAL_SYNC:
            return core::Operation::ExperimentalSync;
        case QUORVELIN_OPERATION_NAMESPACE_UPDATE_POLICY:
            return core::Operation::NamespaceUpdatePolicy;
        case QUORVELIN_OPERATION_NAMESPACE_DELETE:
            return core::Operation::NamespaceDelete;
        default:
            return std::nullopt;
    }
}

// The job's own request whose outcome is unknown once it may have left; nothing when it
// has none (an implicit namespace open is not the caller's request).
std::optional<core::Operation> job_mutation(const WorkerJob& job) {
    return std::visit(
        []<class Payload>(const Payload& payload) -> std::optional<core::Operation> {
            if constexpr (std::is_same_v<Payload, OpenNamespaceJob>) {
                // An open that may not create leaves nothing in doubt, so it counts as no
                // mutation.
                if (payload.create_if_missing)
                    return core::Operation::NamespaceOpen;
                return std::nullopt;
            } else if constexpr (std::is_same_v<Payload, UpdateNamespacePolicyJob>) {
                return core::Operation::NamespaceUpdatePolicy;
            } else if constexpr (std::is_same_v<Payload, DeleteNamespaceJob>) {
                return core::Operation::NamespaceDelete;
            } else if constexpr (requires { payload.operation; }) {
                // Checked at compile time, after the types named above. A payload type with no
                // branch of its own and no operation member falls through to no mutation without a
                // build error.
                return item_mutation(payload.operation);
            } else {
                return std::nullopt;
            }
        },
        job.payload);
}

}  // namespace

// Call this only once the job is in the queue. The worker marks itself asleep before it polls the
// queue again, so either it finds the job or this call sees the mark and wakes it.
void job_queued(NativeClient& client) {
    if (client.runtime_turn)
        client.runtime_turn->job_queued();
}

std::expected<runtime::Instant, NativeResult> submission_deadline(const NativeClient& client) {
    using namespace std::chrono;
    const runtime::Instant now = runtime::Clock::now();
    const auto room = duration_cast<nanoseconds>(runtime::Instant::max() - now);
    const auto room_seconds = static_cast<std::uint64_t>(duration_cast<seconds>(room).count());
    const core::TimeoutDuration timeout = client.request_timeout;
    // The room is cut to whole seconds, and an equal timeout is refused, which leaves space for
    // the nanoseconds added below. With 100.7 s of room, 100 s is refused, while 99 s plus
    // 999,999,999 ns passes and still fits. The check also keeps the cast to a signed count and
    // the sum from overflowing.
    if (timeout.seconds >= room_seconds) {
        return std::unexpected(
            failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                           QUORVELIN_ERROR_CATEGORY_TIMEOUT,
                           "client request timeout exceeds the platform clock range"));
    }
    return now + duration_cast<runtime::Clock::duration>(
                     seconds(static_cast<std::int64_t>(timeout.seconds)) +
                     nanoseconds(timeout.nanoseconds));
}

std::expected<void, NativeResult> send_job_until(NativeClient& client, WorkerJob&& job,
                                                 runtime::Instant deadline) {
    auto sent = client.job_sender.send_until(std::move(job), deadline);
    if (sent) {
        job_queued(client);
        return {};
    }
    const auto reason = sent.error().reason;
    // The job comes back with the error and is dropped here, unrun.
    { WorkerJob dropped = std::move(sent.error().value); }
    return std::unexpected(
        with_cause(QUORVELIN_RESULT_STATUS_REJECTED, QUORVELIN_ERROR_CATEGORY_RESOURCE_LIMIT,
                   "client worker queue deadline exceeded: ", runtime::fmt_channel_error(reason)));
}

NativeResult queue_full_result() {
    return failure_result(QUORVELIN_RESULT_STATUS_REJECTED, QUORVELIN_RESULT_KIND_ERROR,
                          QUORVELIN_ERROR_CATEGORY_RESOURCE_LIMIT, "client worker queue is full");
}

// Does not wait for room. A full queue is a rejection for lack of resources; any other reason is
// reported as a closed client.
std::expected<void, NativeResult> try_send_job(NativeClient& client, WorkerJob&& job) {
    auto sent = client.job_sender.try_send(std::move(job));
    if (sent) {
        job_queued(client);
        return {};
    }
    const auto reason = sent.error().reason;
    { WorkerJob dropped = std::move(sent.error().value); }
    if (reason == runtime::TrySendReason::Full)
        return std::unexpected(queue_full_result());
    return std::unexpected(
        with_cause(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_ERROR_CATEGORY_CLOSED,
                   "client worker queue is closed: ", runtime::fmt_channel_error(reason)));
}

// A snapshot only: other callers and the worker may change the queue before the next send.
bool job_queue_full(const NativeClient& client) {
    return client.job_sender.full();
}

// An empty result means the job was not run, because there is no turn, it is taken, or the worker
// is wanted. The job is then still whole in the caller's hands and can be queued.
std::optional<NativeResult> run_inline(NativeClient& client, WorkerJob& job,
                                       runtime::Instant deadline) {
    if (!client.runtime_turn)
        return std::nullopt;
    job.deadline = deadline;
    return client.runtime_turn->try_run(job);
}

NativeResult send_and_await(NativeClient& client, WorkerJob&& job, ReplyReceiver& receiver,
                            runtime::Instant deadline) {
    job.deadline = deadline;
    // Read now, since the next call moves the job away.
    const std::optional<core::Operation> mutation = job_mutation(job);
    auto sent = send_job_until(client, std::move(job), deadline);
    // On a failed send the receiver stays with the caller and is not given back here.
    if (!sent)
        return std::move(sent.error());
    NativeResult result = await_verdict(receiver, deadline, mutation);
    // Given back only after the verdict, as await_verdict still needs the receiver to withdraw the
    // job.
    client.reply_states.give_back(std::move(receiver));
    return result;
}

// Shared with deadline_reached_result, so a plain timeout reads the same whichever side noticed
// it.
NativeResult reply_deadline_passed_result() {
    return with_cause(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_ERROR_CATEGORY_TIMEOUT,
                      "client operation timed out: ",
                      runtime::fmt_channel_error(runtime::ReceiveTimeoutError::Timeout));
}

NativeResult await_verdict(ReplyReceiver& receiver, runtime::Instant deadline,
                           std::optional<core::Operation> mutation) {
    // The worker answers at the deadline itself; the margin covers its wake-up.
    auto reply =
        receiver.receive_until(runtime::saturating_deadline(deadline, DEADLINE_VERDICT_MARGIN));
    if (reply)
        return std::move(*reply);
    // The withdrawal is tried first even for a job without a mutation; testing the mutation first
    // would skip it and leave an unstarted job free to run after its caller had been told it timed
    // out.
    if (reply.error() == runtime::ReceiveTimeoutError::Timeout) {
        // A job the worker has not started never will be: nothing was sent. One it has
        // started, held past the margin in a step that does not wait, is not waited for:
        // its answer is dropped when it comes, and a mutation of it may have left.
        if (receiver.withdraw_unclaimed() || !mutation)
            return reply_deadline_passed_result();
        return client_error_result(
            core::ambiguous_outcome(*mutation, core::client_errors::Timeout{*mutation}));
    }
    // The reply channel closed without an answer, as happens to jobs still queued when the client
    // is destroyed. Category and prefix match the passed deadline; only the cause text differs.
    return with_cause(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_ERROR_CATEGORY_TIMEOUT,
                      "client operation timed out: ",
                      runtime::fmt_channel_error(runtime::ReceiveTimeoutError::Disconnected));
}

}  // namespace quorvelin::native
