#pragma once

#include <algorithm>
#include <atomic>

#include "quorvelin/runtime/clock.hpp"

namespace quorvelin::runtime {

// How long a thread about to wait for another's answer keeps running before it sleeps:
// twice the recent waits' average while that fits under the limit, otherwise not at all.
// Every wait is recorded, slept or not, so a peer that turns quick again is noticed.
// Shared by threads; the average is a hint, so relaxed updates that race lose nothing.
class SpinWindow {
  public:
    explicit SpinWindow(Clock::duration limit) noexcept
        : limit_(std::max(Clock::duration::zero(), limit)) {}

    Clock::duration window() const noexcept {
        const Clock::duration twice = 2 * average();
        return twice > limit_ ? Clock::duration::zero() : twice;
    }

    // For replies that come in bursts, when a wait may last a round trip though the average
    // is short: the whole limit while the recent waits' average is within half of it,
    // otherwise none.
    Clock::duration burst_window() const noexcept {
        return 2 * average() > limit_ ? Clock::duration::zero() : limit_;
    }

    void record(Clock::duration waited) noexcept {
        // Capped so one long wait (a timeout) moves the average only as far as the limit.
        const auto sample = std::clamp(waited, Clock::duration::zero(), 2 * limit_).count();
        const auto average = average_.load(std::memory_order_relaxed);
        average_.store(average + (sample - average) / kWeight, std::memory_order_relaxed);
    }

  private:
    static constexpr Clock::rep kWeight = 8;

    Clock::duration average() const noexcept {
        return Clock::duration(average_.load(std::memory_order_relaxed));
    }

    const Clock::duration limit_;
    std::atomic<Clock::rep> average_{0};  // in the clock's ticks
};

}  // namespace quorvelin::runtime
