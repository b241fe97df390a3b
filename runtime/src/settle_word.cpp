/*
 * Lets threads sleep on a futex word until it is set or a deadline passes.
 */
#include "quorvelin/runtime/settle_word.hpp"

#include <time.h>

#include <cerrno>
#include <climits>

#include "futex_word.hpp"

namespace quorvelin::runtime {

void SettleWord::wake() noexcept {
    detail::futex_wake(word_, INT_MAX);
    // Stored last: whoever reads it with acquire knows that this call has finished with word_.
    setter_done_.store(true, std::memory_order_release);
}

bool SettleWord::wait_until(Instant deadline) noexcept {
    std::uint32_t seen = word_.load(std::memory_order_acquire);
    while (seen != kSet) {
        // Marks the word before sleeping. A failed exchange reloads seen, so a word set meanwhile
        // ends the loop.
        if (seen == kClear &&
            !word_.compare_exchange_weak(seen, kSleeping, std::memory_order_acquire))
            continue;
        timespec at{};
        timespec* until = nullptr;
        if (deadline != Instant::max()) {
            if (Clock::now() >= deadline)
                return false;
            // An absolute time on the monotonic clock, which the steady clock reads.
            at = as_timespec<timespec>(deadline.time_since_epoch());
            until = &at;
        }
        const long slept = detail::futex_wait(word_, kSleeping, until);
        // The word may have been set just as the time ran out, so it decides.
        if (slept != 0 && errno == ETIMEDOUT)
            return is_set();
        seen = word_.load(std::memory_order_acquire);
    }
    return true;
}

}  // namespace quorvelin::runtime
