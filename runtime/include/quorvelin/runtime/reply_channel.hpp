#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "quorvelin/runtime/channel_errors.hpp"
#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/spin_window.hpp"

namespace quorvelin::runtime {

namespace detail {
template <class T>
struct ReplyState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    ReadyNode* waiting = nullptr;
    Scheduler* scheduler = nullptr;
    // Set once the value is there or the sender is gone, after the mutex is let go, so a
    // thread that looked here takes the mutex without waiting for it.
    std::atomic<bool> settled{false};
    // When that happened; written once, before `settled`.
    Instant settled_at{};

    // Caller holds the mutex.
    void wake_waiting() noexcept {
        if (waiting != nullptr)
            scheduler->schedule(*std::exchange(waiting, nullptr));
    }

    // Caller holds the mutex and has seen the value there.
    T take_locked() {
        T taken = std::move(*value);
        value.reset();
        return taken;
    }
};
}  // namespace detail

// What a reply channel's two ends share. A caller may keep it inside a record of its own
// (one allocation for both) and hand it to make_reply_channel through an aliasing pointer.
template <class T>
using ReplyChannelState = detail::ReplyState<T>;

template <class T>
class ReplyReceiver;

// The sending end of a one-slot reply channel: one send. Dropping it unsent closes
// the channel.
template <class T>
class ReplySender {
  public:
    // Of no channel, like a moved-from one: a send hands the value back and dropping it
    // closes nothing. It lets a record that carries a sender be built before its channel.
    ReplySender() noexcept = default;
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { reset(); }

    // Delivers the value; when the receiver is gone the value comes back.
    std::expected<void, T> send(T value) {
        if (!state_)
            return std::unexpected(std::move(value));
        auto state = std::exchange(state_, nullptr);
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            if (!state->receiver_alive)
                return std::unexpected(std::move(value));
            state->value.emplace(std::move(value));
            state->wake_waiting();
            state->settled_at = Clock::now();
        }
        state->settled.store(true, std::memory_order_release);
        state->arrived.notify_all();
        return {};
    }

  private:
    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply_channel(
        std::shared_ptr<ReplyChannelState<U>> state);
    explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) noexcept
        : state_(std::move(state)) {}

    void reset() noexcept {
        if (!state_)
            return;
        auto state = std::exchange(state_, nullptr);
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            state->wake_waiting();
            state->settled_at = Clock::now();
        }
        state->settled.store(true, std::memory_order_release);
        state->arrived.notify_all();
    }

    std::shared_ptr<detail::ReplyState<T>> state_;
};

// The receiving end: usable from a plain thread (blocking receives) or from a task.
template <class T>
class ReplyReceiver {
  public:
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ReplyReceiver(const ReplyReceiver&) = delete;
    ReplyReceiver& operator=(const ReplyReceiver&) = delete;
    ~ReplyReceiver() { reset(); }

    std::expected<T, TryReceiveError> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (state_->value)
            return state_->take_locked();
        return std::unexpected(state_->sender_alive ? TryReceiveError::Empty
                                                    : TryReceiveError::Disconnected);
    }

    // Keeps the calling thread running, giving way to other threads, until the value is
    // there, the sender is gone or `until` passes; true when settled. A caller that expects
    // its reply within moments looks here first: waking a thread from sleep can cost as
    // much as a short request.
    bool spin_until(Instant until) const {
        while (!state_->settled.load(std::memory_order_acquire)) {
            if (Clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    // True once the value is there or the sender is gone.
    bool settled() const noexcept { return state_->settled.load(std::memory_order_acquire); }

    // When the channel settled, if it has.
    std::optional<Instant> settled_at() const noexcept {
        if (!settled())
            return std::nullopt;
        return state_->settled_at;
    }

    // Blocks the calling thread until a value arrives, the sender is dropped or the
    // deadline passes. A value already there is taken even when the deadline has passed.
    std::expected<T, ReceiveTimeoutError> receive_until(Instant deadline) {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (state_->value)
                return state_->take_locked();
            if (!state_->sender_alive)
                return std::unexpected(ReceiveTimeoutError::Disconnected);
            if (Clock::now() >= deadline)
                return std::unexpected(ReceiveTimeoutError::Timeout);
            state_->arrived.wait_until(lock, deadline);
        }
    }

    // Blocks the calling thread without a time limit.
    std::expected<T, ReceiveError> receive_blocking() {
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait(lock, [this] { return state_->value || !state_->sender_alive; });
        if (state_->value)
            return state_->take_locked();
        return std::unexpected(ReceiveError{});
    }

    class ReceiveAwaiter {
      public:
        explicit ReceiveAwaiter(detail::ReplyState<T>& state) noexcept : state_(state) {}
        ReceiveAwaiter(const ReceiveAwaiter&) = delete;
        ReceiveAwaiter& operator=(const ReceiveAwaiter&) = delete;
        ~ReceiveAwaiter() {
            std::lock_guard lock(state_.mutex);
            if (state_.waiting == &node_)
                state_.waiting = nullptr;
        }
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> awaiting) {
            Scheduler& scheduler = current_scheduler();
            std::lock_guard lock(state_.mutex);
            if (state_.value || !state_.sender_alive)
                return false;
            node_.handle = awaiting;
            state_.scheduler = &scheduler;
            state_.waiting = &node_;
            return true;
        }
        std::expected<T, ReceiveError> await_resume() {
            std::lock_guard lock(state_.mutex);
            if (!state_.value)
                return std::unexpected(ReceiveError{});
            return state_.take_locked();
        }

      private:
        detail::ReplyState<T>& state_;
        ReadyNode node_;
    };

    // Completes with the value, or ReceiveError when the sender was dropped unsent.
    ReceiveAwaiter receive() noexcept { return ReceiveAwaiter(*state_); }

  private:
    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply_channel(
        std::shared_ptr<ReplyChannelState<U>> state);
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) noexcept
        : state_(std::move(state)) {}

    void reset() noexcept {
        if (!state_)
            return;
        auto state = std::exchange(state_, nullptr);
        std::optional<T> dropped;
        {
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            dropped = std::move(state->value);
            state->value.reset();
        }
    }

    std::shared_ptr<detail::ReplyState<T>> state_;
};

// Spin, then block, then record: how a thread waits for a reply it may get within moments.
// It keeps running (no later than `spin_until`) for as long as `window` grants, then
// `block(receiver)` waits for good; the window learns when the reply came. A reply already
// there is taken at once and teaches nothing; no window, no spin.
template <class T, class Block>
auto receive_spinning(ReplyReceiver<T>& receiver, SpinWindow* window, Instant spin_until,
                      Block block) {
    if (window == nullptr || receiver.settled())
        return block(receiver);
    const Instant start = Clock::now();
    const Clock::duration granted = window->grant(start);
    Clock::duration spun{};
    if (granted > Clock::duration::zero()) {
        (void)receiver.spin_until(std::min(spin_until, start + granted));
        spun = Clock::now() - start;
    }
    auto received = block(receiver);
    window->record(start, receiver.settled_at().value_or(Clock::now()), spun);
    return received;
}

// A one-slot channel for one reply, usable across threads, over `state`, fresh.
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel(
    std::shared_ptr<ReplyChannelState<T>> state) {
    return {ReplySender<T>(state), ReplyReceiver<T>(std::move(state))};
}

// The same over a state of its own.
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
    return make_reply_channel(std::make_shared<ReplyChannelState<T>>());
}

}  // namespace quorvelin::runtime
