#pragma once

// The futex calls on a 32-bit atomic word, shared by the runtime's sleeping primitives.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace quorvelin::runtime::detail {

// The word is the atomic's own storage, as futexes need.
inline std::uint32_t* futex_of(std::atomic<std::uint32_t>& word) noexcept {
    return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while the word holds `expected`, until woken or until `until` (an absolute time
// on the monotonic clock; none: no limit). The system call's result, errno set on failure.
inline long futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                       const timespec* until = nullptr) noexcept {
    return ::syscall(SYS_futex, futex_of(word), FUTEX_WAIT_BITSET_PRIVATE, expected, until, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
}

// Wakes up to `count` threads asleep on the word.
inline void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
    ::syscall(SYS_futex, futex_of(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace quorvelin::runtime::detail
