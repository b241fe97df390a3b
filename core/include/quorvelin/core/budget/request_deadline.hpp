#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/error/operation.hpp"

namespace quorvelin::core {

// The instant of the monotonic clock by which a request must end. Every later step
// takes only the time left.
struct RequestDeadline {
    std::chrono::steady_clock::time_point instant;
    bool operator==(const RequestDeadline&) const = default;
};

// Now plus the timeout; Configuration {"request_timeout", "exceeds the platform clock
// range"} when that instant lies beyond the clock's range. Every deadline of the client
// core is made here, whichever timeout it adds.
std::expected<RequestDeadline, ClientError> request_deadline_from_timeout(
    std::uint64_t seconds, std::uint32_t nanoseconds);
std::expected<RequestDeadline, ClientError> request_deadline_from_timeout(
    std::uint64_t seconds, std::uint32_t nanoseconds, std::chrono::steady_clock::time_point now);

// The time left (above zero), or Timeout {operation} at or after the deadline.
std::expected<std::chrono::nanoseconds, ClientError> remaining_until_deadline(
    const RequestDeadline& deadline, Operation operation);
std::expected<std::chrono::nanoseconds, ClientError> remaining_until_deadline(
    const RequestDeadline& deadline, Operation operation,
    std::chrono::steady_clock::time_point now);

}  // namespace quorvelin::core
