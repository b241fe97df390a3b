#pragma once

#include <chrono>
#include <cstddef>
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

// The shortest and the longest pause before a connect that follows others closely, and how
// long after the last connect ended the next one counts as a first one again.
inline constexpr auto RECONNECT_BACKOFF_FIRST = std::chrono::milliseconds(50);
inline constexpr auto RECONNECT_BACKOFF_CAP = std::chrono::milliseconds(1000);
inline constexpr auto RECONNECT_QUIET = std::chrono::milliseconds(1000);

// The pause before a connect that follows `connects` others, each ending less than
// RECONNECT_QUIET before the next began: none after none; otherwise d = min(50 ms *
// 2^(connects - 1), 1 s), and a point in [d/2, d] that `random` picks, so clients that
// failed together do not come back together.
std::chrono::nanoseconds reconnect_backoff(std::uint32_t connects, std::uint64_t random);

// A client's one connect in flight and its back-off. Touched only by the thread that
// drives the client's runtime, as every request of the client is.
class ReconnectFlight {
  public:
    explicit ReconnectFlight(std::uint64_t seed) noexcept : random_(seed | 1U) {}
    ReconnectFlight(const ReconnectFlight&) = delete;
    ReconnectFlight& operator=(const ReconnectFlight&) = delete;

    const std::shared_ptr<PendingConnect>& pending() const noexcept { return pending_; }

    // A request's wait for a connect, counted from before it waits until it has resumed.
    class Waiter {
      public:
        explicit Waiter(ReconnectFlight& flight) noexcept : flight_(flight) { ++flight_.waiting_; }
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        ~Waiter() { --flight_.waiting_; }

      private:
        ReconnectFlight& flight_;
    };
    // Requests waiting for a connect or woken by its end and not yet resumed: they began
    // before any request that finds them, which goes behind them.
    std::size_t waiting() const noexcept { return waiting_; }
    // Starts a flight; the caller spawns the connect that settles it.
    std::shared_ptr<PendingConnect> begin();
    // The flight `pending` settled with `outcome` (if it is still the current one, it ends).
    void settle(const std::shared_ptr<PendingConnect>& pending,
                std::expected<void, ClientError> outcome);

    // Counts a connect that ended, opened or not. An opened connection counts as a success
    // only once it has carried a response (note_response): one the server accepts and then
    // closes or stalls at once is no better than a refused one.
    void connect_ended(runtime::Instant now);
    // A response arrived: the connection the last connect opened has proved itself. Called
    // for every response, so it writes only the first time.
    void note_response() noexcept {
        if (!last_succeeded_) {
            last_succeeded_ = true;
        }
    }
    // A request that gave up on its exchange (its deadline, or a cancel) cost the
    // connection: the connect that replaces it counts toward the back-off even though the
    // last connection carried responses.
    void note_timeout_break() noexcept { timeout_break_ = true; }
    // When a connect asked for at `now` may start: at once after a connection that carried
    // a response and was lost for another reason than a request giving up on it (a close,
    // a reset, a caller's reconnect), or when no connect ended in the last RECONNECT_QUIET
    // (the count starts again); else after the back-off.
    runtime::Instant next_start(runtime::Instant now) noexcept;
    // Connects that followed each other closely, the last one included.
    std::uint32_t close_connects() const noexcept { return connects_; }

  private:
    std::shared_ptr<PendingConnect> pending_;
    std::size_t waiting_ = 0;
    std::uint32_t connects_ = 0;
    runtime::Instant not_before_{};
    runtime::Instant last_end_{};
    bool last_succeeded_ = false;
    bool timeout_break_ = false;
    std::uint64_t random_;
};

}  // namespace quorvelin::core
