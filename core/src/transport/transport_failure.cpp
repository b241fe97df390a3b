/*
 * Turns the different ways a transport operation can fail (no runtime, a timeout, an error or
 * plain text) into one TransportFailure record, and that record into a ClientError. The kind set
 * when the record is built decides which error alternative is chosen at the end. Timeout messages
 * carry a duration printed in the largest unit that fits.
 */
#include "quorvelin/core/transport/transport_failure.hpp"

#include <algorithm>
#include <format>
#include <utility>

namespace quorvelin::core {

namespace {

// `value` units of `unit_ns` nanoseconds each, with the fraction's trailing zeros dropped.
std::string format_in_unit(std::uint64_t nanoseconds, std::uint64_t unit_ns,
                           std::size_t fraction_digits, std::string_view suffix) {
    std::string text = std::to_string(nanoseconds / unit_ns);
    std::uint64_t fraction = nanoseconds % unit_ns;
    if (fraction != 0) {
        // Padding to the unit's width keeps the fraction's leading zeros: 1'050'000 ns in ms
        // leaves 50'000, which becomes "050000", then "05", giving "1.05ms". The fraction is not
        // zero, so the trimming stops at a digit.
        std::string digits = std::format("{:0{}}", fraction, fraction_digits);
        while (digits.ends_with('0')) {
            digits.pop_back();
        }
        text += '.';
        text += digits;
    }
    text += suffix;
    return text;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
    // Clamping before the unsigned cast makes a negative duration print as "0ns" instead of a huge
    // value.
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    // Larger units are tested first, so 1'000'000 prints as "1ms" while 999'999 still prints in
    // microseconds.
    if (ns >= 1'000'000'000) {
        return format_in_unit(ns, 1'000'000'000, 9, "s");
    }
    if (ns >= 1'000'000) {
        return format_in_unit(ns, 1'000'000, 6, "ms");
    }
    if (ns >= 1'000) {
        return format_in_unit(ns, 1'000, 3, "\u00b5s");
    }
    return std::format("{}ns", ns);
}

TransportFailure transport_failure_runtime(TransportBackend backend, std::string_view text) {
    return {std::string(text), backend, TransportFailureKind::RuntimeUnavailable,
            Operation::ConnectionSetup};
}

TransportFailure transport_failure_timeout(TransportBackend backend, Operation operation,
                                           std::chrono::nanoseconds duration) {
    return {std::format("timed out after {}", format_duration(duration)), backend,
            TransportFailureKind::TimedOut, operation};
}

TransportFailure transport_failure_from_error(TransportBackend backend, Operation operation,
                                              ClientError error) {
    return {fmt_client_error(error), backend, TransportFailureKind::OperationFailed, operation};
}

TransportFailure transport_failure_from_error(TransportBackend backend, Operation operation,
                                              const std::error_code& error) {
    return {error.message(), backend, TransportFailureKind::OperationFailed, operation};
}

TransportFailure transport_failure_from_text(TransportBackend backend, Operation operation,
                                             std::string_view text) {
    return {std::string(text), backend, TransportFailureKind::OperationFailed, operation};
}

ClientError client_error_from_transport_failure(TransportFailure failure) {
    switch (failure.kind) {
        case TransportFailureKind::RuntimeUnavailable:
            return client_errors::Runtime{failure.backend, std::move(failure.message)};
        case TransportFailureKind::TimedOut:
            // Timeout takes just the operation, so the backend and the message with its duration
            // are dropped here.
            return client_errors::Timeout{failure.operation};
        case TransportFailureKind::OperationFailed:
            return client_errors::Transport{failure.backend, failure.operation,
                                            std::move(failure.message)};
    }
    // Reached only when kind holds a value outside the cases above; it is then reported like a
    // failed operation.
    return client_errors::Transport{failure.backend, failure.operation, std::move(failure.message)};
}

}  // namespace quorvelin::core
