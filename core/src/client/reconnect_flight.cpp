/*
 * Paces reconnects and shares one attempt's outcome through a pending object. Each ended connect
 * raises the count and sets the earliest next start, which next_start returns, or clears once the
 * back-off is forgiven.
 */
#include "quorvelin/core/client/reconnect_flight.hpp"

#include <algorithm>
#include <utility>

namespace quorvelin::core {

std::chrono::nanoseconds reconnect_backoff(std::uint32_t connects, std::uint64_t random) {
    if (connects == 0) {
        return std::chrono::nanoseconds::zero();
    }
    // With connects = 3 the full pause is 4 times the first one, up to the cap, and the result
    // lies between half of that and all of it.
    const std::uint32_t doublings = std::min<std::uint32_t>(connects - 1, 16);
    const std::chrono::nanoseconds full = std::min<std::chrono::nanoseconds>(
        RECONNECT_BACKOFF_FIRST * (std::int64_t{1} << doublings), RECONNECT_BACKOFF_CAP);
    const auto half = full / 2;
    return half + std::chrono::nanoseconds(random % static_cast<std::uint64_t>(half.count() + 1));
}

std::shared_ptr<PendingConnect> ReconnectFlight::begin() {
    pending_ = std::make_shared<PendingConnect>();
    return pending_;
}

void ReconnectFlight::settle(const std::shared_ptr<PendingConnect>& pending,
                             std::expected<void, ClientError> outcome) {
    // A later begin may have replaced the pending attempt, and that one must stay.
    if (pending_ == pending) {
        pending_.reset();
    }
    pending->outcome = std::move(outcome);
    pending->settled.notify_all();
}

void ReconnectFlight::connect_ended(runtime::Instant now) {
    ++connects_;
    // xorshift: only the spread of the pauses depends on it.
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    not_before_ = runtime::saturating_deadline(now, reconnect_backoff(connects_, random_));
    last_end_ = now;
    last_succeeded_ = false;
}

runtime::Instant ReconnectFlight::next_start(runtime::Instant now) noexcept {
    // The timeout mark counts for one call: it stops a past success from clearing the back-off,
    // but not a long quiet spell.
    const bool after_timeout = std::exchange(timeout_break_, false);
    if (connects_ > 0 &&
        ((last_succeeded_ && !after_timeout) || now - last_end_ >= RECONNECT_QUIET)) {
        connects_ = 0;
        not_before_ = {};
    }
    return not_before_;
}

}  // namespace quorvelin::core
