#pragma once

#include <atomic>
#include <cstdint>

namespace quorvelin::runtime {

// A mutex on one futex word, for the short critical sections that hand values and wakes
// between threads. Taking and letting go of it uncontended is one atomic instruction each,
// inline, where std::mutex costs two library calls; a thread that finds it held sleeps on
// the word (it never spins), and letting go makes a system call only while one sleeps.
class WordMutex {
  public:
    WordMutex() noexcept = default;
    WordMutex(const WordMutex&) = delete;
    WordMutex& operator=(const WordMutex&) = delete;

    void lock() noexcept {
        std::uint32_t seen = kFree;
        if (!word_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            lock_contended(seen);
    }

    bool try_lock() noexcept {
        std::uint32_t seen = kFree;
        return word_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }

    void unlock() noexcept {
        if (word_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers)
            wake_one();
    }

  private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kHeld = 1;
    static constexpr std::uint32_t kHeldWithSleepers = 2;

    void lock_contended(std::uint32_t seen) noexcept;
    void wake_one() noexcept;

    std::atomic<std::uint32_t> word_{kFree};
    static_assert(decltype(word_)::is_always_lock_free && sizeof(word_) == sizeof(std::uint32_t));
};

}  // namespace quorvelin::runtime
