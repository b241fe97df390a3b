#pragma once

// The handle of an asynchronous request: the receiving end of its job's reply channel, the
// result held until a wait hands it out, and the admission record shared with the job.
// Any thread may poll, wait or cancel; the caller alone frees it, after every other call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "quorvelin/native/admission/request_admission.hpp"
#include "quorvelin/native/client/worker_job.hpp"
#include "quorvelin/quorvelin_client.h"

struct QuorvelinNativeRequest {
    // Empty: the submission puts the receiver or the result in before sharing it.
    QuorvelinNativeRequest(quorvelin::native::SharedAdmission shared, QuorvelinRequestState initial)
        : admission(std::move(shared)), state(initial) {}
    QuorvelinNativeRequest(const QuorvelinNativeRequest&) = delete;
    QuorvelinNativeRequest& operator=(const QuorvelinNativeRequest&) = delete;

    quorvelin::native::SharedAdmission admission;
    // Held for a wait's whole receive; taken before `ready_lock` when both are needed.
    std::mutex receiver_lock;
    // Gone when submission failed, and once a wait received the result or found the
    // channel closed.
    std::optional<quorvelin::native::ReplyReceiver> receiver;
    std::mutex ready_lock;
    std::optional<quorvelin::native::NativeResult> ready;
    // A QuorvelinRequestState; read without a lock.
    std::atomic<std::uint32_t> state;
};

namespace quorvelin::native {

using NativeRequest = QuorvelinNativeRequest;
using RequestState = QuorvelinRequestState;

// A submitted request: Pending, nothing stored, the job holding the other admission
// reference and the sending end.
std::unique_ptr<NativeRequest> pending_request(SharedAdmission admission, ReplyReceiver receiver);
// A request answered at submission: Ready with `result`, no channel, and an admission that
// nothing else shares.
std::unique_ptr<NativeRequest> failed_request(NativeResult result);

// The handle calls behind the exports; NULL is handled by the exports.
std::uint32_t poll_request(NativeRequest& request);
NativeResult wait_request_result(NativeRequest& request, std::uint64_t timeout_ms);
NativeResult wait_request_mutation(NativeRequest& request, std::uint64_t timeout_ms);
std::uint32_t cancel_request(NativeRequest& request);
void free_request(std::unique_ptr<NativeRequest> request) noexcept;

}  // namespace quorvelin::native
