#pragma once

// A client's worker thread: it builds the client's runtime, connects, reports the outcome
// to the connecting caller, then serves the job queue until it is told to stop.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/config/endpoint.hpp"
#include "quorvelin/core/config/timeout_duration.hpp"
#include "quorvelin/core/error/protection_profile.hpp"
#include "quorvelin/core/key/client_keys.hpp"
#include "quorvelin/core/tls/secret_bytes.hpp"
#include "quorvelin/core/value_format/value_codec.hpp"
#include "quorvelin/core/value_format/value_keyring.hpp"
#include "quorvelin/native/client/native_client.hpp"
#include "quorvelin/native/client/worker_job.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/job_queue.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/reply_channel.hpp"

namespace quorvelin::native {

// The name every worker thread carries.
inline constexpr const char* CLIENT_WORKER_THREAD_NAME = "quorvelin-client";

// What the connect exports hand the worker; moved into its thread.
struct ClientWorkerConfig {
    // 1: TLS over TCP on a readiness runtime; anything else: QUIC on a completion runtime.
    std::uint8_t use_tls_over_tcp = 0;
    // With TLS over TCP: requests pipelined on the connection rather than one at a time.
    bool tls_pipelined = false;
    // Bit 0 set: verify the server against `certificate` (empty: the system's roots). Clear:
    // `certificate` is not read and the platform verifier checks the server all the same.
    std::uint8_t verify_server = 1;
    core::Endpoint endpoint;
    std::vector<std::uint8_t> certificate;
    std::optional<core::ClientKeys> client_keys;
    std::optional<core::ValueKeyring> keyring;
    std::vector<std::uint8_t> client_certificate_chain;
    core::SecretBytes client_private_key;
    // Mode Uncompressed when the caller asked for none.
    core::ValueCompressionOptions compression{};
    core::ProtectionProfile profile = core::ProtectionProfile::Robust;
    core::TimeoutDuration connect_timeout{};
    core::TimeoutDuration request_timeout{};
    std::uint64_t retry_attempts = 2;
    std::uint64_t max_in_flight = 256;
};

using JobReceiver = runtime::JobReceiver<WorkerJob>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;
using StateWord = std::shared_ptr<std::atomic<std::uint32_t>>;

// The worker's one message to the connecting caller: the budget of the connected client's
// value codec, or the failure text.
using ConnectReport = std::expected<std::shared_ptr<core::RequestBudget>, std::string>;
using ConnectReportSender = runtime::ReplySender<ConnectReport>;

// Connects (without a time limit of its own; the connect timeout bounds it): QUIC on a worker
// started for it, TLS over TCP on the calling thread, its worker left to the first job that
// needs one. On failure no thread is left, and nothing of the client survives.
std::expected<std::unique_ptr<NativeClient>, std::string> spawn_client_worker(
    ClientWorkerConfig config);

// The whole life of a QUIC client's worker thread, its connect included (a TLS over TCP
// client connects on its caller's thread and hands the worker the connected client).
void client_worker_main(JobReceiver jobs, ConnectReportSender report, ClientWorkerConfig config,
                        StopFlag stop, StateWord state);

// Serves the queue until the stop flag is seen before a receive, a Shutdown job arrives or
// no sender is left. One job at a time on the readiness runtime; on the completion runtime
// admitted asynchronous jobs run as detached tasks beside the loop, and it returns only once
// they have ended too.
void worker_job_loop(runtime::ReadinessRuntime& runtime, const core::ConnectedClient& client,
                     JobReceiver& jobs, const std::atomic<bool>& stop,
                     std::atomic<std::uint32_t>& state);
void worker_job_loop(runtime::CompletionRuntime& runtime, const core::ConnectedClient& client,
                     JobReceiver& jobs, const std::atomic<bool>& stop,
                     std::atomic<std::uint32_t>& state);

}  // namespace quorvelin::native
