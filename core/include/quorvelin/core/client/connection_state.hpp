#pragma once

#include <atomic>
#include <cstdint>

namespace quorvelin::core {

enum class ConnectionState : std::uint32_t {
    Connected = 0,     // the current connection is believed usable
    Reconnecting = 1,  // a replacement is being opened
    Failed = 2,        // the current connection is known to be broken
    Closed = 3,        // terminal
};

// The client's connection-state word and closed flag. Every change of the state is a
// compare-and-swap, and nothing ever leaves Closed.
class ConnectionStatus {
  public:
    ConnectionState state() const {
        return static_cast<ConnectionState>(state_.load(std::memory_order_acquire));
    }
    bool closed_flag() const { return closed_.load(std::memory_order_acquire); }
    // The closed flag is set or the state is Closed.
    bool is_closed() const { return closed_flag() || state() == ConnectionState::Closed; }

    // Moves to `to` unless the state is Closed; false when it was Closed.
    bool move_to(ConnectionState to) {
        auto current = state_.load(std::memory_order_acquire);
        while (current != static_cast<std::uint32_t>(ConnectionState::Closed)) {
            if (state_.compare_exchange_weak(current, static_cast<std::uint32_t>(to),
                                             std::memory_order_acq_rel)) {
                return true;
            }
        }
        return false;
    }

    // For the owner of the client (and tests): the terminal state and the flag.
    void close() {
        state_.store(static_cast<std::uint32_t>(ConnectionState::Closed),
                     std::memory_order_release);
        closed_.store(true, std::memory_order_release);
    }
    void set_closed_flag() { closed_.store(true, std::memory_order_release); }

  private:
    std::atomic<std::uint32_t> state_{static_cast<std::uint32_t>(ConnectionState::Connected)};
    std::atomic<bool> closed_{false};
};

}  // namespace quorvelin::core
