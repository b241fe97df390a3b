#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/error/operation.hpp"
#include "quorvelin/core/error/transport_backend.hpp"

namespace quorvelin::core {

enum class TransportFailureKind : std::uint8_t {
    RuntimeUnavailable = 0,  // the calling thread is not inside the transport's runtime
    TimedOut = 1,            // a timer of the transport expired first
    OperationFailed = 2,     // the QUIC client, the TLS policy check or a socket failed
};

// What went wrong inside a QUIC transport, until the step hands it back as a ClientError.
struct TransportFailure {
    std::string message;
    TransportBackend backend;
    TransportFailureKind kind;
    Operation operation;  // the phase that failed
    bool operator==(const TransportFailure&) const = default;
};

// Always in phase ConnectionSetup.
TransportFailure transport_failure_runtime(TransportBackend backend, std::string_view text);
// "timed out after 1.5s".
TransportFailure transport_failure_timeout(TransportBackend backend, Operation operation,
                                           std::chrono::nanoseconds duration);
// The source error's display text.
TransportFailure transport_failure_from_error(TransportBackend backend, Operation operation,
                                              ClientError error);
TransportFailure transport_failure_from_error(TransportBackend backend, Operation operation,
                                              const std::error_code& error);
TransportFailure transport_failure_from_text(TransportBackend backend, Operation operation,
                                             std::string_view text);

// Runtime{backend, message}, Timeout{operation} or Transport{backend, operation, message}.
ClientError client_error_from_transport_failure(TransportFailure failure);

// "2s", "1.5s", "250ms", "12.5µs", "800ns": the largest unit the duration reaches, with only
// the significant digits of its fraction.
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace quorvelin::core
