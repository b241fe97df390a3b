#pragma once

// The futex calls on a 32-bit atomic word, shared by the runtime's sleeping primitives.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace quorvelin::runtime::detail {

// The word is the atomic's own storage, as futexes need.
inline std::uint32_t* futex_of(std::atomic<std::uint32_t>& word) noexcept {
    return reinterpret_cast<std::uint32_t*>(&word);
}

// Wakes up to `count` threads asleep on the word.
inline void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
    ::syscall(SYS_futex, futex_of(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace quorvelin::runtime::detail
