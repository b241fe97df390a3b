#pragma once

#include <coroutine>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quorvelin/runtime/channel_errors.hpp"
#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/settle_word.hpp"
#include "quorvelin/runtime/word_mutex.hpp"

namespace quorvelin::runtime {

// Told once, on the sending thread, when a channel it watches settles: after the value is
// in place or the sender is gone, so a receiver that looks then finds it settled.
class SettleHook {
  public:
    virtual void channel_settled() noexcept = 0;

  protected:
    ~SettleHook() = default;
};

namespace detail {
template <class T>
struct ReplyState {
    WordMutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool claimed = false;  // the sender's side has started the work the reply answers
    ReadyNode* waiting = nullptr;
    Scheduler* scheduler = nullptr;
    // Set before the channel is made and kept for its life; renew leaves it.
    SettleHook* on_settle = nullptr;
    // Set once the value is there or the sender is gone, after the mutex is let go and
    // nothing but the receiver touches `value` again. Blocking receives sleep on it and,
    // once they see it set, read without the mutex.
    SettleWord settled;

    // Caller holds the mutex.
    void wake_waiting() noexcept {
        if (waiting != nullptr)
            scheduler->schedule(*std::exchange(waiting, nullptr));
    }

    // Fresh again for another channel; the caller alone holds the state.
    void renew() noexcept {
        value.reset();
        sender_alive = true;
        receiver_alive = true;
        claimed = false;
        waiting = nullptr;
        scheduler = nullptr;
        settled.clear();
    }

    // Caller holds the mutex and has seen the value there. `R` (the value, or an answer
    // holding it) is made straight from the slot: the value moves once.
    template <class R = T>
    R take_locked() {
        R taken(std::move(*value));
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
    std::expected<void, T> send(T value) { return send(std::move(value), false); }

    // The same for the one reply its receiver waits for: a thread asleep on it is woken at
    // once, not with the other replies of the runtime's pass, as nothing else comes with it.
    // The value is moved once, into the channel.
    std::expected<void, T> send_alone(T&& value) { return send(std::move(value), true); }

    // Marks the work this reply answers started, unless the receiver has gone (see
    // withdraw_unclaimed): false then, and the work is not to start.
    bool claim() {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive)
            return false;
        state_->claimed = true;
        return true;
    }

  private:
    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply_channel(
        std::shared_ptr<ReplyChannelState<U>> state);
    explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) noexcept
        : state_(std::move(state)) {}

    std::expected<void, T> send(T&& value, bool alone) {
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
        }
        if (state->on_settle != nullptr)
            state->on_settle->channel_settled();
        if (alone) {
            if (state->settled.set())
                state->settled.wake();
        } else {
            settle(std::move(state));
        }
        return {};
    }

    void reset() noexcept {
        if (!state_)
            return;
        auto state = std::exchange(state_, nullptr);
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            state->wake_waiting();
        }
        if (state->on_settle != nullptr)
            state->on_settle->channel_settled();
        settle(std::move(state));
    }

    // A thread asleep on the channel is woken when the runtime sending on it has run what
    // is runnable: its other replies are then there too, for one wake-up.
    static void settle(std::shared_ptr<detail::ReplyState<T>> state) noexcept {
        SettleWord& word = state->settled;
        if (word.set())
            wake_settled(std::shared_ptr<SettleWord>(std::move(state), &word));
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
            drained_ = other.drained_;
        }
        return *this;
    }
    ReplyReceiver(const ReplyReceiver&) = delete;
    ReplyReceiver& operator=(const ReplyReceiver&) = delete;
    ~ReplyReceiver() { reset(); }

    std::expected<T, TryReceiveError> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (state_->value)
            return take_locked<std::expected<T, TryReceiveError>>();
        return std::unexpected(state_->sender_alive ? TryReceiveError::Empty
                                                    : TryReceiveError::Disconnected);
    }

    // Blocks the calling thread until a value arrives, the sender is dropped or the
    // deadline passes. A value already there is taken even when the deadline has passed.
    std::expected<T, ReceiveTimeoutError> receive_until(Instant deadline) {
        if (state_->settled.wait_until(deadline)) {
            if (state_->value)
                return take_settled<std::expected<T, ReceiveTimeoutError>>();
            return std::unexpected(ReceiveTimeoutError::Disconnected);
        }
        std::lock_guard lock(state_->mutex);
        if (state_->value)
            return take_locked<std::expected<T, ReceiveTimeoutError>>();
        if (!state_->sender_alive)
            return std::unexpected(ReceiveTimeoutError::Disconnected);
        return std::unexpected(ReceiveTimeoutError::Timeout);
    }

    // Gives the reply up while the sender has not claimed its work: true, and the work will
    // never start. False once it was claimed: the reply is then still to come.
    bool withdraw_unclaimed() {
        std::lock_guard lock(state_->mutex);
        if (state_->claimed)
            return false;
        state_->receiver_alive = false;
        return true;
    }

    // Blocks the calling thread without a time limit.
    std::expected<T, ReceiveError> receive_blocking() {
        (void)state_->settled.wait_until(Instant::max());
        if (state_->value)
            return take_settled<std::expected<T, ReceiveError>>();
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
            return state_.template take_locked<std::expected<T, ReceiveError>>();
        }

      private:
        detail::ReplyState<T>& state_;
        ReadyNode node_;
    };

    // Completes with the value, or ReceiveError when the sender was dropped unsent.
    ReceiveAwaiter receive() noexcept { return ReceiveAwaiter(*state_); }

    // Ends the receiver, handing back the shared state once it has taken its value: the
    // sender may still be letting go of it (see renew_if_alone); nothing otherwise.
    std::shared_ptr<ReplyChannelState<T>> reclaim() && {
        if (!drained_) {
            reset();
            return nullptr;
        }
        drained_ = false;
        return std::exchange(state_, nullptr);
    }

  private:
    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply_channel(
        std::shared_ptr<ReplyChannelState<U>> state);
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) noexcept
        : state_(std::move(state)) {}

    // Caller holds the mutex and has seen the value there. A value is only ever stored by
    // the sender's last act, so the channel has nothing more to give after it.
    template <class R>
    R take_locked() {
        drained_ = true;
        return state_->template take_locked<R>();
    }

    // The same once the channel is settled, without the mutex: the sender wrote its last
    // under the mutex before it set the word, which this thread has read set.
    template <class R>
    R take_settled() {
        return take_locked<R>();
    }

    void reset() noexcept {
        if (!state_)
            return;
        auto state = std::exchange(state_, nullptr);
        // Nobody reads the receiver's mark once the sender is gone, and nothing is left to drop.
        if (std::exchange(drained_, false))
            return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            dropped = std::move(state->value);
            state->value.reset();
        }
    }

    std::shared_ptr<detail::ReplyState<T>> state_;
    bool drained_ = false;
};

// Makes a reclaimed state fresh for another channel once the sender has let go of it;
// false, leaving it as it is, while the sender may still touch it. The sender's last touch of
// the state is marking its word done, after the wake it owed (release); seen done (acquire),
// the state is this thread's alone. What may come after is only the sender dropping its share,
// an atomic count beside the state. The count itself is no sign: read as 1 it is a relaxed
// load, which orders nothing the sender did before it let go.
template <class T>
bool renew_if_alone(const std::shared_ptr<ReplyChannelState<T>>& state) noexcept {
    if (!state->settled.setter_done())
        return false;
    state->renew();
    return true;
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
