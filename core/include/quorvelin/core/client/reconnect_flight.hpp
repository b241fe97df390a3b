#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/clock.hpp"

namespace quorvelin::core {

// A connect under way, shared by every request that waits for it; it settles once.
struct PendingConnect {
    runtime::Notify settled;
    std::optional<std::expected<void, ClientError>> outcome;
};

// The shortest and the longest pause before a connect that follows failed ones.
inline constexpr auto RECONNECT_BACKOFF_FIRST = std::chrono::milliseconds(50);
inline constexpr auto RECONNECT_BACKOFF_CAP = std::chrono::milliseconds(1000);

// The pause before a connect that follows `connects` others made since a request of the
// client was last answered: none after none; otherwise d = min(50 ms * 2^(connects - 1),
// 1 s), and a point in [d/2, d] that `random` picks, so clients that failed together do not
// come back together.
std::chrono::nanoseconds reconnect_backoff(std::uint32_t connects, std::uint64_t random);

// A client's one connect in flight and its back-off. Touched only by the thread that
// drives the client's runtime, as every request of the client is.
class ReconnectFlight {
  public:
    explicit ReconnectFlight(std::uint64_t seed) noexcept : random_(seed | 1U) {}
    ReconnectFlight(const ReconnectFlight&) = delete;
    ReconnectFlight& operator=(const ReconnectFlight&) = delete;

    const std::shared_ptr<PendingConnect>& pending() const noexcept { return pending_; }
    // Starts a flight; the caller spawns the connect that settles it.
    std::shared_ptr<PendingConnect> begin();
    // The flight `pending` settled with `outcome` (if it is still the current one, it ends).
    void settle(const std::shared_ptr<PendingConnect>& pending,
                std::expected<void, ClientError> outcome);

    // Counts a connect that ended, failed or not: until a request is answered again, a
    // connection that opens but serves nothing (a server that accepts and then stalls) is
    // no better than a refused one, and the next connect waits longer.
    void connect_ended(runtime::Instant now);
    // A request was answered: connects may start at once again.
    void answered() noexcept {
        connects_ = 0;
        not_before_ = {};
    }
    // When the next connect may start.
    runtime::Instant not_before() const noexcept { return not_before_; }
    // Connects made since a request was last answered.
    std::uint32_t connects_unanswered() const noexcept { return connects_; }

  private:
    std::shared_ptr<PendingConnect> pending_;
    std::uint32_t connects_ = 0;
    runtime::Instant not_before_{};
    std::uint64_t random_;
};

}  // namespace quorvelin::core
