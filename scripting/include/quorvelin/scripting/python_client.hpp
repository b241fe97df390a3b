#pragma once

// The scripting-host interface behind the quorvelin_python_* exports: one client per
// connect, each with its own current-thread readiness runtime and QUIC connection, driven
// on the caller's thread while the caller holds the client's lock.

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/client/poison_flag.hpp"
#include "quorvelin/core/config/client_options.hpp"
#include "quorvelin/core/config/endpoint.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/key/client_key_context.hpp"
#include "quorvelin/core/namespace/namespace_id.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/quorvelin_client.h"
#include "quorvelin/runtime/process_origin.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"

// The records behind the public header's opaque types.
struct QuorvelinPythonResult {
    // First, as in the native result record.
    std::vector<std::uint8_t> data;
    QuorvelinPythonClient* client = nullptr;
    std::uint32_t kind = QUORVELIN_RESULT_KIND_ERROR;
};

struct QuorvelinPythonClient {
    std::mutex lock;
    quorvelin::core::PoisonFlag poison;
    std::unique_ptr<quorvelin::runtime::ReadinessRuntime> runtime;
    std::shared_ptr<quorvelin::core::ClientCore> client_core;
    std::shared_ptr<const quorvelin::core::ClientKeyContext> key_context;
    // A forked child inherits the client but must not drive its connection, which is the
    // parent's, nor take its lock, which a thread the child lacks may hold.
    quorvelin::runtime::ProcessOrigin origin;
};

namespace quorvelin::scripting {

using PythonResult = QuorvelinPythonResult;
using PythonClient = QuorvelinPythonClient;
using PythonResultPtr = std::unique_ptr<PythonResult>;

// The only namespace a scripting-host client works in.
using core::VESK0_NAMESPACE_ID;

// The client root key of every scripting-host client, fixed by the build.
std::span<const std::uint8_t, 32> scripting_host_root_key();

PythonResultPtr python_result(QuorvelinResultKind kind, std::vector<std::uint8_t> data = {});
// Kind Error with `text` as data.
PythonResultPtr python_failure(std::string_view text);
// The error's display text, with the kind that tells size limits (ResourceExhausted) and
// unknown outcomes (OutcomeUnknown) from other failures.
QuorvelinResultKind python_error_kind(const core::ClientError& error);
PythonResultPtr python_error_result(const core::ClientError& error);

// A length check made before a caller's buffer is copied: the error the operation would
// give a buffer that long.
using LengthCheck = std::expected<void, core::ClientError> (*)(std::uint64_t length);

// A copy of a caller's buffer, or the record that refuses it. Length 0 is empty whatever the
// pointer; a NULL pointer with a length is refused with a text naming `label`; then `fits`,
// when given, refuses a length the operation cannot take, without reading the buffer; and a
// length the memory cannot hold is refused rather than ending the process.
std::expected<std::vector<std::uint8_t>, PythonResultPtr> copy_caller_bytes(
    const std::uint8_t* pointer, std::size_t length, std::string_view label,
    LengthCheck fits = nullptr);

// The options of every scripting-host client: QUIC to `endpoint` with "quorvelin/1" only,
// the platform's roots, values unprotected and uncompressed, item IDs keyed by `keys`.
core::ClientOptions scripting_host_options(core::Endpoint endpoint, core::ClientKeys keys);

// quorvelin_python_connect.
PythonResultPtr python_connect(const std::uint8_t* address, std::size_t address_length);

// Runs `body` while holding the client's lock. A poisoned lock answers at once. A fault that
// unwinds out of `body` stops inside the lock: it poisons the lock for every later caller,
// and this call answers as they will, so nothing unwinds into the caller's frames.
template <class Body>
PythonResultPtr with_client_lock(PythonClient& client, Body&& body) {
    std::unique_lock guard(client.lock);
    if (!client.poison.poisoned()) {
        try {
            const core::PoisonFlag::Sentry sentry(client.poison);
            return body();
        } catch (const abi::__forced_unwind&) {
            throw;  // a cancelled thread ends as it must
        } catch (...) {
            // The sentry has marked the flag on the way out.
        }
    }
    guard.unlock();
    return python_failure("native client mutex is poisoned");
}

}  // namespace quorvelin::scripting
