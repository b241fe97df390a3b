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

namespace quorvelin::native {

struct WorkerJob;

// The jobs one client's queue holds before senders wait for room.
inline constexpr std::uint64_t WORKER_QUEUE_CAPACITY = 64;

}  // namespace quorvelin::native

struct QuorvelinNativeClient {
    QuorvelinNativeClient(quorvelin::runtime::NamedThread thread,
                          quorvelin::runtime::JobSender<quorvelin::native::WorkerJob> sender,
                          std::shared_ptr<quorvelin::core::RequestBudget> budget,
                          std::shared_ptr<std::atomic<bool>> stop,
                          std::shared_ptr<std::atomic<std::uint32_t>> state,
                          quorvelin::core::TimeoutDuration timeout);
    QuorvelinNativeClient(const QuorvelinNativeClient&) = delete;
    QuorvelinNativeClient& operator=(const QuorvelinNativeClient&) = delete;
    // Runs the stop sequence (shutdown_client_worker) and waits for the worker thread.
    ~QuorvelinNativeClient();

    std::optional<quorvelin::runtime::NamedThread> worker_thread;
    quorvelin::runtime::JobSender<quorvelin::native::WorkerJob> job_sender;
    // The budget the submission exports reserve copied inputs in.
    std::shared_ptr<quorvelin::core::RequestBudget> request_budget;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::shared_ptr<std::atomic<std::uint32_t>> connection_state;
    quorvelin::core::TimeoutDuration request_timeout;
    quorvelin::native::KeptReplyStates reply_states;
    // Shared with every asynchronous request, which may outlive the client; closed once the
    // worker and its queue are gone.
    std::shared_ptr<quorvelin::native::CompletionHub> completions =
        std::make_shared<quorvelin::native::CompletionHub>();
};

namespace quorvelin::native {

using NativeClient = QuorvelinNativeClient;

// Closed into the state word, stop flag, one Shutdown job if there is room, then the join.
void shutdown_client_worker(NativeClient& client) noexcept;

}  // namespace quorvelin::native
