#pragma once

// The handle of an asynchronous request: the receiving end of its job's reply channel, the
// result held until a wait hands it out, and the admission record shared with the job.
// Any thread may poll, wait or cancel; the caller alone frees it, after every other call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "quorvelin/native/admission/request_admission.hpp"
#include "quorvelin/native/client/worker_job.hpp"
#include "quorvelin/native/completions/completion_watch.hpp"
#include "quorvelin/quorvelin_client.h"
#include "quorvelin/runtime/process_origin.hpp"
#include "quorvelin/runtime/word_mutex.hpp"

struct QuorvelinNativeRequest {
    // Empty: the submission puts the receiver or the result in before sharing it.
    QuorvelinNativeRequest(quorvelin::native::SharedAdmission shared, QuorvelinRequestState initial)
        : admission(std::move(shared)),
          state(initial),
          watch(initial != QUORVELIN_REQUEST_STATE_PENDING) {}
    QuorvelinNativeRequest(const QuorvelinNativeRequest&) = delete;
    QuorvelinNativeRequest& operator=(const QuorvelinNativeRequest&) = delete;

    quorvelin::native::SharedAdmission admission;
    // Held for a wait's whole receive; taken before `ready_lock` when both are needed. Word
    // locks: each request is locked on every wait, and mostly by its caller alone.
    quorvelin::runtime::WordMutex receiver_lock;
    // Gone when submission failed, and once a wait received the result or found the
    // channel closed.
    std::optional<quorvelin::native::ReplyReceiver> receiver;
    quorvelin::runtime::WordMutex ready_lock;
    std::optional<quorvelin::native::NativeResult> ready;
    // A QuorvelinRequestState; read without a lock.
    std::atomic<std::uint32_t> state;
    // Set when the handle lives in the block it shares with its job, which `admission`
    // keeps alive: freeing it drops that share rather than deleting it.
    bool in_shared_block = false;
    // Its report on the client's completion descriptor; told by the reply channel when the
    // handle lives in its block.
    quorvelin::native::CompletionWatch watch;
    // A forked child inherits the handle but not the worker that would answer it.
    quorvelin::runtime::ProcessOrigin origin;
};

namespace quorvelin::native {

using NativeRequest = QuorvelinNativeRequest;
using RequestState = QuorvelinRequestState;

// Frees a handle as quorvelin_client_request_free does.
struct RequestRelease {
    void operator()(NativeRequest* request) const noexcept;
};
using RequestPtr = std::unique_ptr<NativeRequest, RequestRelease>;

// What an asynchronous request and its job share, handle and all, in one allocation. The
// handle's admission is its share of the block, the job holds the others (admission and
// reply sender), so the block goes with the last of the caller's free and the job's end.
struct RequestBlock {
    explicit RequestBlock(bool mutation)
        : admission(mutation, AdmissionState::Queued),
          request(nullptr, QUORVELIN_REQUEST_STATE_PENDING) {
        reply.on_settle = &request.watch;
    }
    runtime::ReplyChannelState<NativeResult> reply;
    RequestAdmission admission;
    // A line's width apart from what the worker writes, so that no line holds both: the
    // caller's locks and state word stay off the worker's lines. A gap rather than an
    // alignment keeps the block a plain allocation, which costs less to make and free.
    std::byte gap[64]{};
    NativeRequest request;
};

// A submitted request living in a fresh `block`: Pending, nothing stored. The job's shares
// of the block go straight into the job's own fields, `job_admission` and `job_reply`.
RequestPtr pending_request_in(std::shared_ptr<RequestBlock> block, SharedAdmission& job_admission,
                              ReplySender& job_reply);
// The same over an admission and a channel of their own.
RequestPtr pending_request(SharedAdmission admission, ReplyReceiver receiver);
// A request answered at submission: Ready with `result`, no channel, and an admission that
// nothing else shares.
RequestPtr failed_request(NativeResult result);

// The handle calls behind the exports; NULL is handled by the exports, as is a handle of
// another process (a forked child's copy): its calls answer at once, as if it were Ready with
// (Failed, Closed), and its free releases nothing, for the reasons free_client gives.
std::uint32_t poll_request(NativeRequest& request);
NativeResult wait_request_result(NativeRequest& request, std::uint64_t timeout_ms);
NativeResult wait_request_mutation(NativeRequest& request, std::uint64_t timeout_ms);
std::uint32_t cancel_request(NativeRequest& request);
void free_request(NativeRequest* request) noexcept;

}  // namespace quorvelin::native
