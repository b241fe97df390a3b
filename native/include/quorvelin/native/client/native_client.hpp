#pragma once

// The C client handle: the caller's side of one client's worker thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/config/timeout_duration.hpp"
#include "quorvelin/native/client/kept_reply_states.hpp"
#include "quorvelin/native/completions/completion_hub.hpp"
#include "quorvelin/runtime/job_queue.hpp"
#include "quorvelin/runtime/named_thread.hpp"
#include "quorvelin/runtime/process_origin.hpp"

namespace quorvelin::native {

struct WorkerJob;
class RuntimeTurn;

// The jobs one client's queue holds before senders wait for room.
inline constexpr std::uint64_t WORKER_QUEUE_CAPACITY = 64;

}  // namespace quorvelin::native

struct QuorvelinNativeClient {
    // No thread where the worker starts once needed (the turn starts it).
    QuorvelinNativeClient(std::optional<quorvelin::runtime::NamedThread> thread,
                          quorvelin::runtime::JobSender<quorvelin::native::WorkerJob> sender,
                          std::shared_ptr<quorvelin::core::RequestBudget> budget,
                          std::shared_ptr<std::atomic<bool>> stop,
                          std::shared_ptr<std::atomic<std::uint32_t>> state,
                          quorvelin::core::TimeoutDuration timeout);
    QuorvelinNativeClient(const QuorvelinNativeClient&) = delete;
    QuorvelinNativeClient& operator=(const QuorvelinNativeClient&) = delete;
    // Runs the stop sequence (shutdown_client_worker) and waits for the worker thread, if any.
    ~QuorvelinNativeClient();

    std::optional<quorvelin::runtime::NamedThread> worker_thread;
    quorvelin::runtime::JobSender<quorvelin::native::WorkerJob> job_sender;
    // The budget the submission exports reserve copied inputs in.
    std::shared_ptr<quorvelin::core::RequestBudget> request_budget;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::shared_ptr<std::atomic<std::uint32_t>> connection_state;
    quorvelin::core::TimeoutDuration request_timeout;
    quorvelin::native::KeptReplyStates reply_states;
    // Shared with the worker, which lends its runtime through it while idle and is started
    // through it; none where the worker never lends it (every call is then queued).
    std::shared_ptr<quorvelin::native::RuntimeTurn> runtime_turn;
    // Shared with every asynchronous request, which may outlive the client; closed once the
    // worker and its queue are gone.
    std::shared_ptr<quorvelin::native::CompletionHub> completions =
        std::make_shared<quorvelin::native::CompletionHub>();
    // A forked child inherits the handle but not the worker: it may not use it.
    quorvelin::runtime::ProcessOrigin origin;
};

namespace quorvelin::native {

using NativeClient = QuorvelinNativeClient;

// Closed into the state word, stop flag, one Shutdown job if there is room, then the join.
// A client whose worker never started is closed on the calling thread instead, once a call
// running on its runtime has returned.
void shutdown_client_worker(NativeClient& client) noexcept;

// Frees a client as quorvelin_client_free does. In a process that did not make it (a forked
// child) nothing is released: the worker the stop sequence would join is not there, the
// queue's wake and the connection are the parent's, and a lock may be held for good by a
// thread the child lacks. The child's copy is left to its exit, and costs nothing until then
// beyond the pages it shares with the parent.
void free_client(NativeClient* client) noexcept;

// Deletes as free_client does, for the owners of a client not yet handed out.
struct ClientRelease {
    void operator()(NativeClient* client) const noexcept { free_client(client); }
};

}  // namespace quorvelin::native
