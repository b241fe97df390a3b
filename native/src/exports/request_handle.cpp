// The request-handle exports. Like the other accessors they carry no fault guard.
#include <chrono>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "quorvelin/native/admission/admission_settlement.hpp"
#include "quorvelin/native/exports/client_refusal.hpp"
#include "quorvelin/native/exports/native_request.hpp"
#include "quorvelin/runtime/clock.hpp"

namespace quorvelin::native {
namespace {

constexpr std::uint32_t kPending = QUORVELIN_REQUEST_STATE_PENDING;
constexpr std::uint32_t kReady = QUORVELIN_REQUEST_STATE_READY;
constexpr std::uint32_t kCanceled = QUORVELIN_REQUEST_STATE_CANCELED;
constexpr std::uint32_t kConsumed = QUORVELIN_REQUEST_STATE_CONSUMED;
constexpr std::uint32_t kInvalid = QUORVELIN_REQUEST_STATE_INVALID;

std::uint32_t reported(std::uint32_t state) noexcept {
    return state <= kConsumed ? state : kInvalid;
}

NativeResult closed_failure(std::string_view text) {
    return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                          QUORVELIN_ERROR_CATEGORY_CLOSED, text);
}

// Hands out what the handle holds, if anything.
std::optional<NativeResult> take_ready(NativeRequest& request) {
    std::lock_guard lock(request.ready_lock);
    if (!request.ready)
        return std::nullopt;
    std::optional<NativeResult> taken = std::exchange(request.ready, std::nullopt);
    request.state.store(kConsumed);
    return taken;
}

// Keeps a result that poll found, unless a cancel got to the handle first: its record
// stands then, and the state it set is the answer.
std::uint32_t store_polled(NativeRequest& request, NativeResult result) {
    std::uint32_t expected = kPending;
    std::lock_guard lock(request.ready_lock);
    if (!request.state.compare_exchange_strong(expected, kReady))
        return reported(expected);
    request.ready = std::move(result);
    return kReady;
}

// Until the deadline, or without one when `deadline` is empty.
std::expected<NativeResult, bool /* timed out */> receive_by(
    ReplyReceiver& receiver, std::optional<runtime::Instant> deadline) {
    if (!deadline) {
        if (auto got = receiver.receive_blocking())
            return std::move(*got);
        return std::unexpected(false);
    }
    auto got = receiver.receive_until(*deadline);
    if (got)
        return std::move(*got);
    return std::unexpected(got.error() == runtime::ReceiveTimeoutError::Timeout);
}

// A value already waiting is taken even with a limit of 0; a limit beyond the clock's
// range waits without one.
std::expected<NativeResult, bool /* timed out */> receive_within(ReplyReceiver& receiver,
                                                                 std::uint64_t timeout_ms) {
    using namespace std::chrono;
    // A limit past the clock's whole range is past it from any reading, which is then left
    // unread: a wait without a limit is the usual one.
    constexpr auto kClockRangeSeconds = static_cast<std::uint64_t>(
        duration_cast<seconds>(runtime::Instant::max().time_since_epoch()).count());
    if (timeout_ms / 1000 >= kClockRangeSeconds)
        return receive_by(receiver, std::nullopt);
    const runtime::Instant now = runtime::Clock::now();
    const auto room_seconds =
        static_cast<std::uint64_t>(duration_cast<seconds>(runtime::Instant::max() - now).count());
    if (timeout_ms / 1000 >= room_seconds)
        return receive_by(receiver, std::nullopt);
    return receive_by(receiver, now + seconds(static_cast<std::int64_t>(timeout_ms / 1000)) +
                                    milliseconds(static_cast<std::int64_t>(timeout_ms % 1000)));
}

// The caller gives the request up: a queued job is withdrawn, a running one asked to
// settle as abandoned. Returns the state the admission ends in.
AdmissionState give_up(RequestAdmission& admission) noexcept {
    for (;;) {
        const AdmissionState seen = admission.load();
        AdmissionState next;
        if (seen == AdmissionState::Queued)
            next = AdmissionState::Withdrawn;
        else if (seen == AdmissionState::Admitted)
            next = AdmissionState::CancelRequested;
        else
            return seen;
        if (admission.transition(seen, next))
            return next;
    }
}

}  // namespace

void RequestRelease::operator()(NativeRequest* request) const noexcept {
    free_request(request);
}

RequestPtr pending_request_in(std::shared_ptr<RequestBlock> block, SharedAdmission& job_admission,
                              ReplySender& job_reply) {
    RequestAdmission* const admission = &block->admission;
    NativeRequest* const request = &block->request;
    auto [sender, receiver] = runtime::make_reply_channel(
        std::shared_ptr<runtime::ReplyChannelState<NativeResult>>(block, &block->reply));
    request->receiver.emplace(std::move(receiver));
    request->admission = SharedAdmission(block, admission);
    request->in_shared_block = true;
    job_reply = std::move(sender);
    job_admission = SharedAdmission(std::move(block), admission);
    return RequestPtr(request);
}

RequestPtr pending_request(SharedAdmission admission, ReplyReceiver receiver) {
    RequestPtr request(new NativeRequest(std::move(admission), QUORVELIN_REQUEST_STATE_PENDING));
    request->receiver.emplace(std::move(receiver));
    return request;
}

RequestPtr failed_request(NativeResult result) {
    RequestPtr request(
        new NativeRequest(std::make_shared<RequestAdmission>(false, AdmissionState::Queued),
                          QUORVELIN_REQUEST_STATE_READY));
    request->ready.emplace(std::move(result));
    return request;
}

std::uint32_t poll_request(NativeRequest& request) {
    if (const std::uint32_t seen = request.state.load(); seen != kPending)
        return reported(seen);
    {
        std::lock_guard lock(request.ready_lock);
        if (request.ready) {
            std::uint32_t expected = kPending;
            return request.state.compare_exchange_strong(expected, kReady) ? kReady
                                                                           : reported(expected);
        }
    }
    std::lock_guard lock(request.receiver_lock);
    if (!request.receiver)
        return kConsumed;
    auto got = request.receiver->try_receive();
    if (!got && got.error() == runtime::TryReceiveError::Empty)
        return kPending;
    // The channel has given all it ever will: a later wait hands out what is stored, and
    // then reports the result consumed rather than the channel closed.
    request.receiver.reset();
    return store_polled(request, got ? std::move(*got) : completion_channel_closed_result());
}

namespace {

// What a request that has left Pending answers a wait: the record it holds, or, once that
// was handed out, that it was; never a wait on a channel whose answer was given already. A
// record is stored only after the state moved, so a pending request has nothing to look
// for under the lock.
std::optional<NativeResult> answer_if_answered(NativeRequest& request) {
    if (request.state.load() == kPending)
        return std::nullopt;
    if (auto taken = take_ready(request))
        return taken;
    return closed_failure("request result was already consumed");
}

}  // namespace

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The wait's own limit passing, told apart from a record that says Timeout: that one is an
// answer.
struct LimitPassed {};

std::expected<NativeResult, LimitPassed> wait_for_answer(NativeRequest& request,
                                                         std::uint64_t timeout_ms) {
    // A pending request has nothing stored that a wait holding the receiver could keep
    // from this one; the look under the receiver's lock below finds what a poll stores.
    if (auto answered = answer_if_answered(request))
        return std::move(*answered);
    std::lock_guard lock(request.receiver_lock);
    // A poll that held the receiver while this wait queued for it may have stored the
    // result meanwhile.
    if (auto answered = answer_if_answered(request))
        return std::move(*answered);
    if (!request.receiver)
        return closed_failure("request result was already consumed");
    auto got = receive_within(*request.receiver, timeout_ms);
    // The receiver stays: the request can be waited on again.
    if (!got && got.error())
        return std::unexpected(LimitPassed{});
    request.receiver.reset();
    request.state.store(kConsumed);
    if (got)
        return std::move(*got);
    return completion_channel_closed_result();
}

NativeResult wait_timed_out_result() {
    return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                          QUORVELIN_ERROR_CATEGORY_TIMEOUT, "request wait timed out");
}

}  // namespace

NativeResult wait_request_result(NativeRequest& request, std::uint64_t timeout_ms) {
    auto answer = wait_for_answer(request, timeout_ms);
    return answer ? std::move(*answer) : wait_timed_out_result();
}

// Whatever the request answers is definite, a Timeout record too: the worker's verdict at
// its deadline already says whether a mutation may have left. Only a request given up while
// it may still be running answers an unknown outcome.
NativeResult wait_request_mutation(NativeRequest& request, std::uint64_t timeout_ms) {
    auto answer = wait_for_answer(request, timeout_ms);
    if (answer)
        return std::move(*answer);
    switch (give_up(*request.admission)) {
        case AdmissionState::Completed:
            // Finished since the limit passed: the worker sends its record straight after
            // moving the admission, so this wait is short.
            return wait_request_result(request, kNoLimit);
        case AdmissionState::CancelRequested:
        case AdmissionState::Abandoned: {
            // This is the request's answer: a later wait reads it consumed. A record the
            // worker still sends is dropped with the channel.
            std::uint32_t expected = kPending;
            if (request.state.compare_exchange_strong(expected, kConsumed)) {
                std::lock_guard lock(request.receiver_lock);
                request.receiver.reset();
            }
            return outcome_unknown_result(QUORVELIN_ERROR_CATEGORY_TIMEOUT,
                                          "mutation outcome is unknown after request timeout");
        }
        default:
            return wait_timed_out_result();
    }
}

std::uint32_t cancel_request(NativeRequest& request) {
    if (const std::uint32_t seen = request.state.load(); seen != kPending)
        return reported(seen);
    // The worker has finished: its result arrives through the channel as usual.
    if (give_up(*request.admission) == AdmissionState::Completed)
        return reported(request.state.load());
    std::uint32_t expected = kPending;
    if (!request.state.compare_exchange_strong(expected, kCanceled))
        return reported(expected);
    const AdmissionState settled = request.admission->load();
    NativeResult replacement = cancellation_result(
        request.admission->mutation &&
        (settled == AdmissionState::CancelRequested || settled == AdmissionState::Abandoned));
    std::optional<NativeResult> replaced;
    {
        std::lock_guard lock(request.ready_lock);
        replaced = std::exchange(request.ready, std::move(replacement));
    }
    return kCanceled;
}

void free_request(NativeRequest* request) noexcept {
    if (request == nullptr || !request->origin.is_current())
        return;
    request->watch.forget();
    // A job still queued runs anyway; one that finishes finds the receiver gone and drops
    // its result.
    SharedAdmission admission = std::move(request->admission);
    request->receiver.reset();
    if (!request->in_shared_block) {
        delete request;
        return;
    }
    // A record the handle still holds goes now; the handle itself goes with its block, here
    // or when the job lets go of it.
    request->ready.reset();
    admission.reset();
}

}  // namespace quorvelin::native

namespace qn = quorvelin::native;

extern "C" {

uint32_t quorvelin_client_request_poll(QuorvelinNativeRequest* request) noexcept {
    if (request == nullptr)
        return QUORVELIN_REQUEST_STATE_INVALID;
    if (!request->origin.is_current()) [[unlikely]]
        return QUORVELIN_REQUEST_STATE_READY;
    return qn::poll_request(*request);
}

QuorvelinNativeResult* quorvelin_client_request_wait(QuorvelinNativeRequest* request,
                                                     uint64_t timeout_ms) noexcept {
    if (request == nullptr)
        return qn::release_to_caller(
            qn::invalid_argument_result("request pointer must not be null"));
    if (!request->origin.is_current()) [[unlikely]]
        return qn::release_to_caller(qn::other_process_result(request->origin));
    return qn::release_to_caller(qn::wait_request_result(*request, timeout_ms));
}

QuorvelinNativeResult* quorvelin_client_request_wait_mutation(QuorvelinNativeRequest* request,
                                                              uint64_t timeout_ms) noexcept {
    if (request == nullptr)
        return qn::release_to_caller(
            qn::invalid_argument_result("request pointer must not be null"));
    if (!request->origin.is_current()) [[unlikely]]
        return qn::release_to_caller(qn::other_process_result(request->origin));
    return qn::release_to_caller(qn::wait_request_mutation(*request, timeout_ms));
}

uint32_t quorvelin_client_request_cancel(QuorvelinNativeRequest* request) noexcept {
    if (request == nullptr)
        return QUORVELIN_REQUEST_STATE_INVALID;
    if (!request->origin.is_current()) [[unlikely]]
        return QUORVELIN_REQUEST_STATE_READY;
    return qn::cancel_request(*request);
}

void quorvelin_client_request_free(QuorvelinNativeRequest* request) noexcept {
    qn::free_request(request);
}

}  // extern "C"
