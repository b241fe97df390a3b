#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>

#include "quorvelin/core/budget/request_deadline.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/runtime/async_queue.hpp"
#include "quorvelin/runtime/task.hpp"
#include "quorvelin/runtime/timed.hpp"

namespace quorvelin::core {

// The stream pairs of one QUIC connection: idle pairs waiting for their next request,
// and the count of pairs that exist (idle or leased), never above `max_lanes`. A slot of
// that count is taken before a pair is opened and given back when the pair is dropped or
// its opening does not produce one. Nothing is opened in advance. Safe for any number of
// concurrent acquirers on one runtime; `Pair` is the stream pair type (movable).
template <class Pair>
class StreamLanePool {
  public:
    explicit StreamLanePool(std::uint64_t max_lanes)
        : idle_lanes_(max_lanes), freed_slots_(max_lanes), max_lanes_(max_lanes) {}
    StreamLanePool(const StreamLanePool&) = delete;
    StreamLanePool& operator=(const StreamLanePool&) = delete;

    std::uint64_t max_lanes() const noexcept { return max_lanes_; }
    std::uint64_t open_lanes() const noexcept { return open_lanes_.load(); }
    std::uint64_t idle_lanes() { return idle_lanes_.size(); }
    // Freed-slot signals not yet taken by a waiting acquirer.
    std::uint64_t pending_slot_signals() { return freed_slots_.size(); }

    // An idle pair without waiting, when one is there.
    std::expected<Pair, runtime::TryReceiveError> try_take_idle() { return idle_lanes_.try_take(); }

    // An idle pair, or a new one from `open(time_left)` (a Task of expected<Pair,
    // ClientError>) while fewer than `max_lanes` exist, or the first pair given back or
    // slot freed while none may be opened. An idle pair that arrives while a new one is
    // being opened wins, and the opening is abandoned. The caller bounds the call with its
    // deadline; abandoning it gives back a reserved slot.
    template <class Open>
    runtime::Task<std::expected<Pair, ClientError>> acquire_pooled_lane(RequestDeadline deadline,
                                                                        Open open);

    // release_lane: the pair goes back to the idle pairs (or is dropped with its slot
    // when they have no room).
    void give_back(Pair pair) {
        if (auto offered = idle_lanes_.try_offer(std::move(pair)); !offered) {
            discard(std::move(offered.error().value));
        }
    }

    // Drops idle pairs, and gives back their slots, until at most `keep` are left.
    void trim_idle(std::uint64_t keep) {
        while (idle_lanes_.size() > keep) {
            auto idle = try_take_idle();
            if (!idle) {
                return;
            }
            discard(std::move(*idle));
        }
    }

    // discard_lane: the pair is dropped and its slot given back.
    void discard(Pair pair) {
        { [[maybe_unused]] const Pair dropped = std::move(pair); }
        free_lane_slot();
    }

    void free_lane_slot() {
        std::uint64_t open = open_lanes_.load();
        while (open > 0 && !open_lanes_.compare_exchange_weak(open, open - 1)) {
        }
        // Only a waiting acquirer needs the signal: one left for nobody would later wake
        // an acquirer for a slot taken long since. A full signal already wakes every
        // acquirer it can.
        if (slot_waiters_.load() > 0) {
            [[maybe_unused]] auto offered = freed_slots_.try_offer(FreedSlot{});
        }
    }

  private:
    struct FreedSlot {};

    // A reserved slot, given back unless a pair took it.
    class SlotHold {
      public:
        explicit SlotHold(StreamLanePool& pool) noexcept : pool_(&pool) {}
        SlotHold(const SlotHold&) = delete;
        SlotHold& operator=(const SlotHold&) = delete;
        ~SlotHold() {
            if (pool_ != nullptr) {
                pool_->free_lane_slot();
            }
        }
        void keep() noexcept { pool_ = nullptr; }

      private:
        StreamLanePool* pool_;
    };

    // Counts an acquirer waiting for a slot while it exists.
    class SlotWaiter {
      public:
        explicit SlotWaiter(std::atomic<std::uint64_t>& waiters) noexcept : waiters_(waiters) {
            ++waiters_;
        }
        SlotWaiter(const SlotWaiter&) = delete;
        SlotWaiter& operator=(const SlotWaiter&) = delete;
        ~SlotWaiter() { --waiters_; }

      private:
        std::atomic<std::uint64_t>& waiters_;
    };

    bool try_reserve_slot() {
        std::uint64_t open = open_lanes_.load();
        while (open < max_lanes_) {
            if (open_lanes_.compare_exchange_weak(open, open + 1)) {
                return true;
            }
        }
        return false;
    }

    // The first pair given back or slot freed while no slot is free; an empty optional
    // when a slot may be free now.
    runtime::Task<std::expected<std::optional<Pair>, ClientError>> wait_for_lane() {
        const SlotWaiter waiting(slot_waiters_);
        // A slot freed before this waiter counted sent no signal.
        if (open_lanes_.load() < max_lanes_) {
            co_return std::optional<Pair>();
        }
        auto first = co_await runtime::race(next_idle(), next_freed());
        if (first.index() == 0) {
            auto& idle = std::get<0>(first);
            if (!idle) {
                co_return std::unexpected(pool_closed());
            }
            co_return std::optional<Pair>(std::move(*idle));
        }
        if (!std::get<1>(first)) {
            co_return std::unexpected(pool_closed());
        }
        co_return std::optional<Pair>();
    }

    runtime::Task<std::expected<Pair, runtime::ReceiveError>> next_idle() {
        co_return co_await idle_lanes_.receive();
    }
    runtime::Task<std::expected<FreedSlot, runtime::ReceiveError>> next_freed() {
        co_return co_await freed_slots_.receive();
    }

    static ClientError pool_closed() {
        return client_errors::Connection{"stream lane pool closed"};
    }

    runtime::AsyncQueue<Pair> idle_lanes_;
    runtime::AsyncQueue<FreedSlot> freed_slots_;
    std::atomic<std::uint64_t> open_lanes_{0};
    std::atomic<std::uint64_t> slot_waiters_{0};
    std::uint64_t max_lanes_;
};

template <class Pair>
template <class Open>
runtime::Task<std::expected<Pair, ClientError>> StreamLanePool<Pair>::acquire_pooled_lane(
    RequestDeadline deadline, Open open) {
    for (;;) {
        if (auto idle = try_take_idle()) {
            co_return std::move(*idle);
        }
        if (!try_reserve_slot()) {
            auto waited = co_await wait_for_lane();
            if (!waited) {
                co_return std::unexpected(std::move(waited.error()));
            }
            if (*waited) {
                co_return std::move(**waited);
            }
            continue;
        }
        SlotHold slot(*this);
        auto left = remaining_until_deadline(deadline, Operation::StreamAcquisition);
        if (!left) {
            co_return std::unexpected(std::move(left.error()));
        }
        auto first = co_await runtime::race(open(*left), next_idle());
        if (first.index() == 0) {
            auto& opened = std::get<0>(first);
            if (!opened) {
                co_return std::unexpected(std::move(opened.error()));
            }
            slot.keep();
            co_return std::move(*opened);
        }
        auto& idle = std::get<1>(first);
        if (!idle) {
            co_return std::unexpected(pool_closed());
        }
        co_return std::move(*idle);  // the slot reserved for the abandoned opening goes back
    }
}

}  // namespace quorvelin::core
