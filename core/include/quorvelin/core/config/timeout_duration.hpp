#pragma once

#include <chrono>
#include <cstdint>

namespace quorvelin::core {

// A timeout as whole seconds plus nanoseconds: wide enough for any number of milliseconds a
// caller can pass, so the clock-range check has something to refuse.
struct TimeoutDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // below one second

    static TimeoutDuration from_milliseconds(std::uint64_t milliseconds) {
        return {milliseconds / 1000, static_cast<std::uint32_t>(milliseconds % 1000) * 1'000'000};
    }
    bool is_zero() const { return seconds == 0 && nanoseconds == 0; }
    bool operator==(const TimeoutDuration&) const = default;
};

// The duration, or the longest one the clock type holds.
inline std::chrono::nanoseconds to_nanoseconds(TimeoutDuration duration) {
    using std::chrono::nanoseconds;
    constexpr auto max_seconds =
        static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000'000 - 1);
    if (duration.seconds >= max_seconds) {
        return nanoseconds::max();
    }
    return std::chrono::seconds(static_cast<std::int64_t>(duration.seconds)) +
           nanoseconds(duration.nanoseconds);
}

}  // namespace quorvelin::core
