#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "quorvelin/runtime/channel_errors.hpp"
#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/intrusive_list.hpp"
#include "quorvelin/runtime/ring_queue.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/word_mutex.hpp"

namespace quorvelin::runtime::detail {

// The bounded multi-producer, multi-consumer queue behind AsyncQueue and the job
// queue. Storage grows with the items held, never with the capacity, and is kept while
// items flow, so a steady stream allocates nothing per item. Senders may
// block a thread until a deadline; receivers await on a runtime. An item offered while
// a receiver waits is handed to that receiver directly; a receiver destroyed before it
// ran passes the item on, so no item is lost.
template <class T>
class BoundedChannel {
  private:
    struct Waiter : ListHook {
        enum State : std::uint8_t { kIdle, kQueued, kHanded, kClosed };
        ReadyNode node;
        Scheduler* scheduler = nullptr;
        std::optional<T>* slot = nullptr;  // where a handed item goes: the receiver's own
        State state = kIdle;
        bool suspended = false;
    };

  public:
    explicit BoundedChannel(std::uint64_t capacity) noexcept : capacity_(capacity) {}
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    std::uint64_t capacity() const noexcept { return capacity_; }

    std::uint64_t size() {
        std::lock_guard lock(mutex_);
        return items_.size() + handed_;
    }

    std::expected<void, TrySendError<T>> try_push(T&& value) {
        PendingWake wake;  // sent once the lock is let go
        std::lock_guard lock(mutex_);
        if (receivers_gone_) {
            return std::unexpected(TrySendError<T>{TrySendReason::Disconnected, std::move(value)});
        }
        if (items_.size() + handed_ >= capacity_) {
            return std::unexpected(TrySendError<T>{TrySendReason::Full, std::move(value)});
        }
        wake = deliver_locked(std::move(value));
        return {};
    }

    // Blocks the calling thread until there is room or the deadline passes.
    std::expected<void, SendTimeoutError<T>> push_until(T&& value, Instant deadline) {
        PendingWake wake;  // sent once the lock is let go
        std::unique_lock lock(mutex_);
        for (;;) {
            if (receivers_gone_) {
                return std::unexpected(
                    SendTimeoutError<T>{SendTimeoutReason::Disconnected, std::move(value)});
            }
            if (items_.size() + handed_ < capacity_)
                break;
            if (Clock::now() >= deadline) {
                return std::unexpected(
                    SendTimeoutError<T>{SendTimeoutReason::Timeout, std::move(value)});
            }
            ++blocked_senders_;
            room_.wait_until(lock, deadline);
            --blocked_senders_;
        }
        wake = deliver_locked(std::move(value));
        return {};
    }

    std::expected<T, TryReceiveError> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            return std::unexpected(senders_gone_ ? TryReceiveError::Disconnected
                                                 : TryReceiveError::Empty);
        }
        return take_front_locked();
    }

    // Moves queued items from the front into `into` (empty) while `accept` takes them, all
    // under one lock; the first refused stays queued. Returns how many. When it takes them
    // all, as it mostly does, the two rings trade places: senders wait on the lock for no
    // item's move.
    template <class Accept>
    std::size_t take_front_while(RingQueue<T>& into, Accept&& accept) {
        std::lock_guard lock(mutex_);
        std::size_t taken = 0;
        while (taken < items_.size() && accept(items_.at(taken)))
            ++taken;
        if (taken == items_.size()) {
            into.swap(items_);
        } else {
            for (std::size_t i = 0; i < taken; ++i)
                into.push_back(items_.take_front());
        }
        if (taken > 0 && blocked_senders_ > 0)
            room_.notify_all();
        return taken;
    }

    // Receives into `into`, which outlives the awaiter: the item is moved once, from the
    // sender straight to where the receiver keeps it. Completes true with an item there,
    // false once the channel is closed and empty.
    class PopIntoAwaiter {
      public:
        PopIntoAwaiter(BoundedChannel& channel, std::optional<T>& into) noexcept
            : channel_(channel) {
            waiter_.slot = &into;
        }
        PopIntoAwaiter(const PopIntoAwaiter&) = delete;
        PopIntoAwaiter& operator=(const PopIntoAwaiter&) = delete;

        ~PopIntoAwaiter() {
            if (waiter_.suspended && !resumed_)
                channel_.abandon(waiter_);
        }

        bool await_ready() const noexcept { return false; }

        bool await_suspend(std::coroutine_handle<> awaiting) {
            Scheduler& scheduler = current_scheduler();
            std::lock_guard lock(channel_.mutex_);
            if (!channel_.items_.empty()) {
                waiter_.slot->emplace(channel_.take_front_locked());
                return false;
            }
            if (channel_.senders_gone_)
                return false;
            waiter_.node.handle = awaiting;
            waiter_.scheduler = &scheduler;
            waiter_.state = Waiter::kQueued;
            waiter_.suspended = true;
            channel_.waiters_.push_back(waiter_);
            return true;
        }

        bool await_resume() {
            resumed_ = true;
            if (waiter_.suspended) {
                std::lock_guard lock(channel_.mutex_);
                if (waiter_.state == Waiter::kHanded) {
                    --channel_.handed_;
                    channel_.room_freed_locked();
                }
            }
            return waiter_.slot->has_value();
        }

      private:
        BoundedChannel& channel_;
        typename BoundedChannel::Waiter waiter_;
        bool resumed_ = false;
    };

    // The same with a slot of its own, completing with the item itself.
    class PopAwaiter {
      public:
        explicit PopAwaiter(BoundedChannel& channel) noexcept : into_(channel, slot_) {}
        PopAwaiter(const PopAwaiter&) = delete;
        PopAwaiter& operator=(const PopAwaiter&) = delete;

        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> awaiting) {
            return into_.await_suspend(awaiting);
        }
        std::expected<T, ReceiveError> await_resume() {
            if (into_.await_resume())
                return std::move(*slot_);
            return std::unexpected(ReceiveError{});
        }

      private:
        std::optional<T> slot_;  // before the awaiter that writes it, and so gone after it
        PopIntoAwaiter into_;
    };

    PopAwaiter pop() noexcept { return PopAwaiter(*this); }
    // `into` is empty and outlives the await.
    PopIntoAwaiter pop_into(std::optional<T>& into) noexcept { return PopIntoAwaiter(*this, into); }

    // No sender remains: receivers take what is queued, then see the channel closed.
    void close_senders() {
        std::lock_guard lock(mutex_);
        senders_gone_ = true;
        wake_all_closed_locked();
    }

    // No receiver remains: sends fail and the queued items are dropped.
    void close_receivers() {
        std::optional<RingQueue<T>> dropped;
        {
            std::lock_guard lock(mutex_);
            receivers_gone_ = true;
            dropped.emplace(std::move(items_));
        }
        room_.notify_all();
    }

    // Both: sends fail at once, receivers drain what is queued and then see it closed.
    void close() {
        {
            std::lock_guard lock(mutex_);
            senders_gone_ = true;
            receivers_gone_ = true;
            wake_all_closed_locked();
        }
        room_.notify_all();
    }

  private:
    // The wake it returns is sent after the lock is let go: the receiver it wakes takes
    // the lock first thing.
    [[nodiscard]] PendingWake deliver_locked(T&& value) {
        std::optional<PendingWake> wake = hand_over_locked(value);
        if (!wake) {
            items_.push_back(std::move(value));
            return {};
        }
        return std::move(*wake);
    }

    // Moves the value to the first waiting receiver and makes it runnable; nothing when
    // none waits.
    std::optional<PendingWake> hand_over_locked(T& value) {
        Waiter* waiter = waiters_.pop_front();
        if (waiter == nullptr)
            return std::nullopt;
        waiter->slot->emplace(std::move(value));
        waiter->state = Waiter::kHanded;
        ++handed_;
        return waiter->scheduler->schedule_waking_later(waiter->node);
    }

    T take_front_locked() {
        T value = items_.take_front();
        room_freed_locked();
        return value;
    }

    void room_freed_locked() {
        if (blocked_senders_ > 0)
            room_.notify_one();
    }

    void wake_all_closed_locked() {
        while (Waiter* waiter = waiters_.pop_front()) {
            waiter->state = Waiter::kClosed;
            waiter->scheduler->schedule(waiter->node);
        }
    }

    // A waiter destroyed before it ran: unlink it, or pass on the item it was handed.
    void abandon(Waiter& waiter) {
        std::optional<T> orphan;
        PendingWake wake;  // sent once the lock is let go
        std::lock_guard lock(mutex_);
        if (waiter.state == Waiter::kQueued) {
            IntrusiveList<Waiter>::remove(waiter);
            return;
        }
        if (waiter.state != Waiter::kHanded)
            return;
        --handed_;
        std::optional<T>& slot = *waiter.slot;
        if (receivers_gone_) {
            orphan = std::move(slot);  // dropped outside the lock
        } else if (auto handed = hand_over_locked(*slot)) {
            wake = std::move(*handed);
        } else {
            items_.push_front(std::move(*slot));
        }
        slot.reset();
    }

    const std::uint64_t capacity_;
    WordMutex mutex_;
    // Waited on only by senders that found the channel full.
    std::condition_variable_any room_;
    RingQueue<T> items_;
    std::uint64_t handed_ = 0;
    std::uint64_t blocked_senders_ = 0;
    IntrusiveList<Waiter> waiters_;
    bool senders_gone_ = false;
    bool receivers_gone_ = false;
};

}  // namespace quorvelin::runtime::detail
