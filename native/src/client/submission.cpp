#include "quorvelin/native/client/submission.hpp"

#include <chrono>
#include <string>

#include "quorvelin/native/client/job_deadline.hpp"

namespace quorvelin::native {
namespace {

NativeResult with_cause(ResultStatus status, ErrorCategory category, std::string_view prefix,
                        std::string_view cause) {
    std::string text(prefix);
    text += cause;
    return failure_result(status, QUORVELIN_RESULT_KIND_ERROR, category, text);
}

}  // namespace

std::expected<runtime::Instant, NativeResult> submission_deadline(const NativeClient& client) {
    using namespace std::chrono;
    const runtime::Instant now = runtime::Clock::now();
    const auto room = duration_cast<nanoseconds>(runtime::Instant::max() - now);
    const auto room_seconds = static_cast<std::uint64_t>(duration_cast<seconds>(room).count());
    const core::TimeoutDuration timeout = client.request_timeout;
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
    if (sent)
        return {};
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

std::expected<void, NativeResult> try_send_job(NativeClient& client, WorkerJob&& job) {
    auto sent = client.job_sender.try_send(std::move(job));
    if (sent)
        return {};
    const auto reason = sent.error().reason;
    { WorkerJob dropped = std::move(sent.error().value); }
    if (reason == runtime::TrySendReason::Full)
        return std::unexpected(queue_full_result());
    return std::unexpected(
        with_cause(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_ERROR_CATEGORY_CLOSED,
                   "client worker queue is closed: ", runtime::fmt_channel_error(reason)));
}

bool job_queue_full(const NativeClient& client) {
    return client.job_sender.full();
}

NativeResult send_and_await(NativeClient& client, WorkerJob&& job, ReplyReceiver& receiver,
                            runtime::Instant deadline) {
    job.deadline = deadline;
    auto sent = send_job_until(client, std::move(job), deadline);
    if (!sent)
        return std::move(sent.error());
    NativeResult result = await_verdict(receiver, deadline);
    client.reply_states.give_back(std::move(receiver));
    return result;
}

NativeResult reply_deadline_passed_result() {
    return with_cause(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_ERROR_CATEGORY_TIMEOUT,
                      "client operation timed out: ",
                      runtime::fmt_channel_error(runtime::ReceiveTimeoutError::Timeout));
}

NativeResult await_verdict(ReplyReceiver& receiver, runtime::Instant deadline) {
    // The worker answers at the deadline itself; the margin covers its wake-up.
    auto reply =
        receiver.receive_until(runtime::saturating_deadline(deadline, DEADLINE_VERDICT_MARGIN));
    if (reply)
        return std::move(*reply);
    if (reply.error() == runtime::ReceiveTimeoutError::Timeout) {
        // A job the worker has not started never will be: nothing was sent. One it has
        // started is answered by the worker, which alone knows what left; a worker held
        // past the margin in a step that does not wait is waited for.
        if (receiver.withdraw_unclaimed())
            return reply_deadline_passed_result();
        if (auto late = receiver.receive_blocking())
            return std::move(*late);
    }
    return with_cause(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_ERROR_CATEGORY_TIMEOUT,
                      "client operation timed out: ",
                      runtime::fmt_channel_error(runtime::ReceiveTimeoutError::Disconnected));
}

}  // namespace quorvelin::native
