#include "quorvelin/runtime/word_mutex.hpp"

#include "futex_word.hpp"

namespace quorvelin::runtime {

// Marks the word as slept on before sleeping, so that the holder's unlock wakes a sleeper;
// a thread that takes it this way keeps the mark, since others may still sleep (at worst
// one wake too many, never one too few).
void WordMutex::lock_contended(std::uint32_t seen) noexcept {
    if (seen != kHeldWithSleepers)
        seen = word_.exchange(kHeldWithSleepers, std::memory_order_acquire);
    while (seen != kFree) {
        (void)detail::futex_wait(word_, kHeldWithSleepers);
        seen = word_.exchange(kHeldWithSleepers, std::memory_order_acquire);
    }
}

void WordMutex::wake_one() noexcept {
    detail::futex_wake(word_, 1);
}

}  // namespace quorvelin::runtime
