/*
 * Turns a timeout into a fixed instant on the steady clock and tells how much time is left until
 * it. Since the instant does not move, several steps in a row can share one timeout, each asking
 * for the rest. The overloads without `now` read the clock themselves.
 */
#include "quorvelin/core/budget/request_deadline.hpp"

#include <limits>

namespace quorvelin::core {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<ClientError> beyond_clock_range() {
    return std::unexpected(
        configuration_error("request_timeout", "exceeds the platform clock range"));
}

}  // namespace

std::expected<RequestDeadline, ClientError> request_deadline_from_timeout(std::uint64_t seconds,
                                                                          std::uint32_t nanoseconds,
                                                                          Clock::time_point now) {
    using Rep = Clock::duration::rep;
    static_assert(std::is_same_v<Clock::period, std::nano>);
    // For a signed 64-bit count the largest whole number of seconds is 9,223,372,036; more is
    // refused before the multiplication could overflow.
    constexpr auto kMax = std::numeric_limits<Rep>::max();
    // All arithmetic in the clock's own representation, refusing any overflow.
    if (seconds > static_cast<std::uint64_t>(kMax / 1'000'000'000)) {
        return beyond_clock_range();
    }
    Rep timeout = 0;
    // `nanoseconds` may exceed one second: 1 second and 1,500,000,000 nanoseconds make 2.5
    // seconds.
    if (__builtin_add_overflow(static_cast<Rep>(seconds) * 1'000'000'000, Rep{nanoseconds},
                               &timeout)) {
        return beyond_clock_range();
    }
    Rep instant = 0;
    if (__builtin_add_overflow(now.time_since_epoch().count(), timeout, &instant)) {
        return beyond_clock_range();
    }
    return RequestDeadline{Clock::time_point(Clock::duration(instant))};
}

std::expected<RequestDeadline, ClientError> request_deadline_from_timeout(
    std::uint64_t seconds, std::uint32_t nanoseconds) {
    return request_deadline_from_timeout(seconds, nanoseconds, Clock::now());
}

std::expected<std::chrono::nanoseconds, ClientError> remaining_until_deadline(
    const RequestDeadline& deadline, Operation operation, Clock::time_point now) {
    // The instant itself counts as expired, so a returned duration is always above zero.
    if (now >= deadline.instant) {
        return std::unexpected(client_errors::Timeout{operation});
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.instant - now);
}

std::expected<std::chrono::nanoseconds, ClientError> remaining_until_deadline(
    const RequestDeadline& deadline, Operation operation) {
    return remaining_until_deadline(deadline, operation, Clock::now());
}

}  // namespace quorvelin::core
