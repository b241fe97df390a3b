#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "quorvelin/runtime/clock.hpp"

namespace quorvelin::runtime {

// How long a thread about to wait for another's answer keeps running before it sleeps:
// twice the recent waits' average while that fits under the limit, otherwise not at all.
// Every wait is recorded, slept or not, so a peer that turns quick again is noticed.
// Shared by threads; the average is a hint, so relaxed updates that race lose nothing.
class SpinWindow {
  public:
    explicit SpinWindow(Clock::duration limit) noexcept : limit_ns_(nanoseconds(limit)) {}

    Clock::duration window() const noexcept {
        const std::int64_t twice = 2 * average_ns_.load(std::memory_order_relaxed);
        if (twice > limit_ns_)
            return Clock::duration::zero();
        return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(twice));
    }

    // For replies that come in bursts, when a wait may last a round trip though the average
    // is short: the whole limit while the recent waits' average is within half of it,
    // otherwise none.
    Clock::duration burst_window() const noexcept {
        if (2 * average_ns_.load(std::memory_order_relaxed) > limit_ns_)
            return Clock::duration::zero();
        return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(limit_ns_));
    }

    void record(Clock::duration waited) noexcept {
        // Capped so one long wait (a timeout) moves the average only as far as the limit.
        const std::int64_t sample = std::min(nanoseconds(waited), 2 * limit_ns_);
        const std::int64_t average = average_ns_.load(std::memory_order_relaxed);
        average_ns_.store(average + (sample - average) / kWeight, std::memory_order_relaxed);
    }

  private:
    static constexpr std::int64_t kWeight = 8;

    static std::int64_t nanoseconds(Clock::duration d) noexcept {
        return std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }

    const std::int64_t limit_ns_;
    std::atomic<std::int64_t> average_ns_{0};
};

}  // namespace quorvelin::runtime
