#pragma once

#include <atomic>
#include <cstdint>

#include "quorvelin/runtime/clock.hpp"

namespace quorvelin::runtime {

// A flag set once, that threads may sleep on until it is: one futex word. A thread that
// finds it set makes no system call, and setting it makes one only while a thread sleeps.
class SettleWord {
  public:
    SettleWord() noexcept = default;
    SettleWord(const SettleWord&) = delete;
    SettleWord& operator=(const SettleWord&) = delete;

    bool is_set() const noexcept { return word_.load(std::memory_order_acquire) == kSet; }

    // Sets the flag, ordering what this thread wrote before it for whoever sees it set.
    // True when a thread sleeps on it: the caller then owes it wake(), now or soon, and
    // touches the word no more after that; otherwise this is its last touch.
    [[nodiscard]] bool set() noexcept {
        const bool sleeping = word_.exchange(kSet, std::memory_order_acq_rel) == kSleeping;
        if (!sleeping)
            setter_done_.store(true, std::memory_order_release);
        return sleeping;
    }

    // Set, and its setter is done with the word: it found no sleeper, or has made the wake
    // it owed. What the setter did before (acquire) comes before what the caller does next,
    // so a word seen done may be cleared and used again.
    bool setter_done() const noexcept { return setter_done_.load(std::memory_order_acquire); }

    // Back to clear, for a thread that alone can still reach the word (a late wake() on
    // it is harmless: sleepers look at the word again).
    void clear() noexcept {
        word_.store(kClear, std::memory_order_relaxed);
        setter_done_.store(false, std::memory_order_relaxed);
    }

    // Wakes every thread sleeping on the flag; the setter's last touch of it.
    void wake() noexcept;

    // Sleeps until the flag is set or the deadline passes (Instant::max(): no limit);
    // true when set.
    bool wait_until(Instant deadline) noexcept;

  private:
    static constexpr std::uint32_t kClear = 0;
    static constexpr std::uint32_t kSet = 1;
    static constexpr std::uint32_t kSleeping = 2;  // clear, with a thread asleep on it
    std::atomic<std::uint32_t> word_{kClear};
    std::atomic<bool> setter_done_{false};
    static_assert(decltype(word_)::is_always_lock_free && sizeof(word_) == sizeof(std::uint32_t));
};

}  // namespace quorvelin::runtime
