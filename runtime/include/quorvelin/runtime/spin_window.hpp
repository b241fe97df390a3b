#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "quorvelin/runtime/clock.hpp"

namespace quorvelin::runtime {

// What waking a sleeping thread costs, and so the most a spin that tries to avoid one may
// take: on the paravirtualized machines we measure, a round trip between two threads on two
// cores through a pipe (two wake-ups) takes about 39 us.
inline constexpr Clock::duration kWakeCost = std::chrono::microseconds(20);

// Whether a thread about to wait for another's event keeps running first, and how long.
// A spin that catches its event saves a wake-up; one that does not wastes what it spun.
// It pays only while recent waits mostly ended within the limit (a share p of them, ending
// after d on average, spinning the limit L pays when p (2L - d) > L), while they come close
// together (a wait long after the last one spins nothing), and while the CPU spent spinning
// stays within an eighth of the time that passes. Waits are recorded whether they spun or
// slept, at the moment their event happened, so the window notices when spinning would pay
// again. Shared by threads; every figure is a hint, so relaxed updates that race lose little.
class SpinWindow {
  public:
    explicit SpinWindow(Clock::duration limit = kWakeCost) noexcept
        : limit_(std::max(Clock::duration::zero(), limit)) {}

    Clock::duration limit() const noexcept { return limit_; }

    // How long a wait that starts at `now` (with its event not yet there) may spin.
    Clock::duration grant(Instant now) noexcept {
        const Clock::rep at = ticks(now);
        const Clock::rep last = last_event_.load(std::memory_order_relaxed);
        if (last == kNever || at - last > kFarApart * limit_.count() || !pays())
            return Clock::duration::zero();
        // The credit grows by an eighth of the time since it last grew, up to a few limits.
        const Clock::rep earned = (at - refilled_.exchange(at, std::memory_order_relaxed)) / kShare;
        const Clock::rep credit =
            std::min(credit_.load(std::memory_order_relaxed) + std::max<Clock::rep>(earned, 0),
                     kCreditCap * limit_.count());
        credit_.store(credit, std::memory_order_relaxed);
        return std::clamp(Clock::duration(credit), Clock::duration::zero(), limit_);
    }

    // A wait that started at `start` without its event there: the event happened at `event`
    // (the waiter may have woken later) and the wait spun for `spun` first.
    void record(Instant start, Instant event, Clock::duration spun) noexcept {
        credit_.fetch_sub(spun.count(), std::memory_order_relaxed);
        const Clock::duration waited = std::max(Clock::duration::zero(), event - start);
        const bool short_wait = waited <= limit_;
        blend(short_share_, short_wait ? kOne : 0);
        if (short_wait)
            blend(short_average_, waited.count());
        last_event_.store(ticks(std::max(event, start)), std::memory_order_relaxed);
    }

  private:
    static constexpr Clock::rep kNever = 0;
    static constexpr Clock::rep kOne = 1024;  // a share of 1 in fixed point
    static constexpr Clock::rep kWeight = 8;
    static constexpr Clock::rep kFarApart = 16;  // limits between waits
    static constexpr Clock::rep kShare = 8;      // of the time that passes, at most
    static constexpr Clock::rep kCreditCap = 4;  // limits

    static Clock::rep ticks(Instant at) noexcept { return at.time_since_epoch().count(); }

    static void blend(std::atomic<Clock::rep>& average, Clock::rep sample) noexcept {
        const Clock::rep now = average.load(std::memory_order_relaxed);
        average.store(now + (sample - now) / kWeight, std::memory_order_relaxed);
    }

    bool pays() const noexcept {
        const Clock::rep share = short_share_.load(std::memory_order_relaxed);
        const Clock::rep saved =
            2 * limit_.count() - short_average_.load(std::memory_order_relaxed);
        return share * saved > kOne * limit_.count();
    }

    const Clock::duration limit_;
    std::atomic<Clock::rep> short_share_{0};    // of kOne
    std::atomic<Clock::rep> short_average_{0};  // in the clock's ticks
    std::atomic<Clock::rep> last_event_{kNever};
    std::atomic<Clock::rep> credit_{0};
    std::atomic<Clock::rep> refilled_{0};
};

}  // namespace quorvelin::runtime
