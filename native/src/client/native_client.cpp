#include "quorvelin/native/client/native_client.hpp"

#include <utility>

#include "quorvelin/native/client/runtime_turn.hpp"
#include "quorvelin/native/client/submission.hpp"
#include "quorvelin/native/client/worker_job.hpp"

QuorvelinNativeClient::QuorvelinNativeClient(
    std::optional<quorvelin::runtime::NamedThread> thread,
    quorvelin::runtime::JobSender<quorvelin::native::WorkerJob> sender,
    std::shared_ptr<quorvelin::core::RequestBudget> budget, std::shared_ptr<std::atomic<bool>> stop,
    std::shared_ptr<std::atomic<std::uint32_t>> state, quorvelin::core::TimeoutDuration timeout)
    : worker_thread(std::move(thread)),
      job_sender(std::move(sender)),
      request_budget(std::move(budget)),
      stop_flag(std::move(stop)),
      connection_state(std::move(state)),
      request_timeout(timeout) {}

QuorvelinNativeClient::~QuorvelinNativeClient() {
    quorvelin::native::shutdown_client_worker(*this);
    // Dropping the last sender drops the jobs still queued, unrun: their callers see
    // their reply channels close.
    job_sender.reset();
    // Every request has settled by now; its descriptor stayed open until here.
    completions->close();
}

namespace quorvelin::native {

void free_client(NativeClient* client) noexcept {
    if (client != nullptr && !client->origin.is_current())
        return;
    delete client;
}

void shutdown_client_worker(NativeClient& client) noexcept {
    client.connection_state->store(QUORVELIN_CONNECTION_STATE_CLOSED, std::memory_order_release);
    client.stop_flag->store(true, std::memory_order_release);
    if (client.runtime_turn && !client.worker_thread) {
        client.worker_thread = client.runtime_turn->close_worker_start();
        if (!client.worker_thread)
            return;
    }
    // A full queue keeps its room for callers; the stop flag alone then ends the loop.
    if (client.job_sender.try_send(WorkerJob{ShutdownJob{}}))
        job_queued(client);
    if (client.worker_thread) {
        (void)client.worker_thread->join();
        client.worker_thread.reset();
    }
}

}  // namespace quorvelin::native
