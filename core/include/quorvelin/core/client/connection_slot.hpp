#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "quorvelin/core/client/poison_flag.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/transport/transport.hpp"
#include "quorvelin/runtime/word_mutex.hpp"

namespace quorvelin::core {

// The current connection of a client behind a lock. Never empty: it holds the first
// connection from construction on, and only a reconnect replaces it. The lock is held for
// a few field operations, never across a suspension point: readers that meet queue for a
// moment, and every request reads it, so it is a word mutex (one inline atomic each way)
// rather than a read-write lock's two library calls.
class ConnectionSlot {
  public:
    explicit ConnectionSlot(std::shared_ptr<TransportConnection> first)
        : connection_(std::move(first)) {}
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // A new reference to the current connection; Connection "connection state lock is
    // poisoned" when a writer faulted while holding the lock.
    std::expected<std::shared_ptr<TransportConnection>, ClientError> current() const;
    // Runs `action` under the lock when `connection` is the current one (false, and
    // nothing runs, otherwise or when the lock is poisoned): no replacement can come
    // between the check and the action.
    template <class Action>
    bool while_current(const TransportConnection& connection, Action&& action) const {
        std::lock_guard lock(mutex_);
        if (poison_.poisoned() || connection_.get() != &connection) {
            return false;
        }
        std::forward<Action>(action)();
        return true;
    }

    // Exclusive access for a replacement; check `poisoned` first.
    class WriteAccess {
      public:
        explicit WriteAccess(ConnectionSlot& slot)
            : lock_(slot.mutex_), sentry_(slot.poison_), slot_(slot) {}
        WriteAccess(const WriteAccess&) = delete;
        WriteAccess& operator=(const WriteAccess&) = delete;
        bool poisoned() const { return slot_.poison_.poisoned(); }
        const std::shared_ptr<TransportConnection>& connection() const { return slot_.connection_; }
        void replace(std::shared_ptr<TransportConnection> next) {
            slot_.connection_ = std::move(next);
        }

      private:
        std::unique_lock<runtime::WordMutex> lock_;
        PoisonFlag::Sentry sentry_;
        ConnectionSlot& slot_;
    };

  private:
    mutable runtime::WordMutex mutex_;
    PoisonFlag poison_;
    std::shared_ptr<TransportConnection> connection_;
};

ClientError connection_state_lock_poisoned();

}  // namespace quorvelin::core
