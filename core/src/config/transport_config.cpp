/*
 * Checks the client options and turns them into the transport configuration. The checks run in a
 * fixed order and the first failure is returned, so a caller sees one error at a time. The TLS
 * configuration is built last, once the plain settings have passed, and the remaining fields are
 * then moved or copied into the result. Value protection settings are neither checked nor carried
 * over here.
 */
#include "quorvelin/core/config/transport_config.hpp"

#include <format>
#include <limits>
#include <utility>

#include "quorvelin/core/budget/request_deadline.hpp"

namespace quorvelin::core {

namespace {

// Only whether now plus the timeout fits the monotonic clock; the sum is not kept.
bool fits_clock_range(const TimeoutDuration& timeout) {
    // Depends on the current clock, so a timeout close to the limit may pass now and fail later.
    return request_deadline_from_timeout(timeout.seconds, timeout.nanoseconds).has_value();
}

}  // namespace

std::expected<TransportConfig, ClientError> build_transport_config(ClientOptions options) {
    // Each timeout must be non-zero by itself; one message covers both.
    if (options.timeouts.connect.is_zero() || options.timeouts.request.is_zero()) {
        return std::unexpected(configuration_error("timeouts", "must be greater than zero"));
    }
    if (!fits_clock_range(options.timeouts.connect)) {
        return std::unexpected(
            configuration_error("timeouts.connect", "exceeds the platform clock range"));
    }
    if (!fits_clock_range(options.timeouts.request)) {
        return std::unexpected(
            configuration_error("timeouts.request", "exceeds the platform clock range"));
    }
    if (options.retry.max_attempts == 0) {
        return std::unexpected(
            configuration_error("retry.max_attempts", "must be greater than zero"));
    }
    if (options.max_in_flight == 0) {
        return std::unexpected(configuration_error("max_in_flight", "must be greater than zero"));
    }
    // The largest accepted value is 4294967295.
    if (options.max_in_flight > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(configuration_error("max_in_flight", "must not exceed u32::MAX"));
    }
    // Both ends are allowed: 1 byte and exactly kMaxInFlightBytes pass.
    if (options.max_in_flight_bytes == 0 || options.max_in_flight_bytes > kMaxInFlightBytes) {
        return std::unexpected(
            configuration_error("max_in_flight_bytes",
                                std::format("must be between 1 and {} bytes", kMaxInFlightBytes)));
    }
    if (options.namespace_id == 0) {
        return std::unexpected(
            configuration_error("namespace_id", "must be a positive server-assigned namespace ID"));
    }
    // Trust and identity are moved because nothing below reads them; the ALPN profile is not,
    // since the result still takes it.
    auto tls = build_tls_client_config(std::move(options.server_trust),
                                       std::move(options.client_identity), options.alpn);
    if (!tls) {
        return std::unexpected(std::move(tls.error()));
    }
    return TransportConfig{
        .tls = std::move(*tls),
        .namespace_id = options.namespace_id,
        .namespace_policy = options.namespace_policy,
        .endpoint = std::move(options.endpoint),
        .alpn = std::move(options.alpn),
        .namespace_name = std::move(options.namespace_name),
        .timeouts = options.timeouts,
        .retry = options.retry,
        .max_in_flight = options.max_in_flight,
        .max_in_flight_bytes = options.max_in_flight_bytes,
    };
}

// The result is a shared pointer, so the caller can hold on to the budget after the codec is gone.
std::shared_ptr<RequestBudget> value_codec_request_budget(const ValueCodec& codec) {
    return codec.budget();
}

}  // namespace quorvelin::core
