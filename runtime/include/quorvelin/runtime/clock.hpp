#pragma once

#include <chrono>

namespace quorvelin::runtime {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// now + duration, or the clock's last instant when the sum cannot be represented
// (a deadline that never comes).
template <class Rep, class Period>
Instant saturating_deadline(Instant from, std::chrono::duration<Rep, Period> duration) noexcept {
    if (duration <= std::chrono::duration<Rep, Period>::zero())
        return from;
    const auto room = Instant::max() - from;
    if (std::chrono::duration_cast<std::chrono::duration<long double>>(duration) >=
        std::chrono::duration_cast<std::chrono::duration<long double>>(room)) {
        return Instant::max();
    }
    return from + std::chrono::duration_cast<Clock::duration>(duration);
}

// A wait that is not negative as the kernel's timespec or __kernel_timespec.
template <class Timespec>
Timespec as_timespec(Clock::duration wait) noexcept {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    Timespec result{};
    result.tv_sec = nanoseconds / 1'000'000'000;
    result.tv_nsec = nanoseconds % 1'000'000'000;
    return result;
}

}  // namespace quorvelin::runtime
