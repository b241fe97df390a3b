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

}  // namespace quorvelin::runtime
