/*
 * Tracks requests in flight by ID, from registration until release, and wakes close waiters when
 * the table runs empty. Registration draws IDs from an atomic counter and returns either the bare
 * ID or an owning registration whose destructor releases the entry. Both ways of releasing go
 * through release_entry, which reports a poisoned lock as a value so that the destructor can use
 * it too. Requests and waiters have separate mutexes, and release_entry drops the first before it
 * takes the second.
 */
#include "quorvelin/core/client/request_correlation.hpp"

#include <utility>

#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::core {
namespace {

constexpr std::string_view REQUESTS_UNPOISONED = "request correlation table lock is not poisoned";
constexpr std::string_view CLOSE_WAITERS_UNPOISONED = "close waiter lock is not poisoned";

void require_unpoisoned_requests(const PoisonFlag& flag) {
    if (flag.poisoned()) {
        internal_fault(REQUESTS_UNPOISONED);
    }
}

}  // namespace

RequestCorrelationTable::RequestCorrelationTable(ConnectionStatus& status,
                                                 std::uint64_t first_request_id)
    : status_(status), next_request_id_(first_request_id) {}

std::expected<RequestCorrelationTable::Requests::value_type*, ClientError>
RequestCorrelationTable::register_entry(Operation operation, bool mutating) {
    std::lock_guard lock(requests_mutex_);
    require_unpoisoned_requests(requests_poison_);
    PoisonFlag::Sentry sentry(requests_poison_);
    // Checked before an ID is drawn, so a refused registration leaves the counter and the table as
    // they were.
    if (status_.is_closed()) {
        return std::unexpected(ClientError(client_errors::ClientClosed{}));
    }
    // `tried` wraps to 0 only after every one of the 2^64 IDs was a candidate.
    std::uint64_t tried = 0;
    do {
        // An ID still in flight is passed over: if the counter stands at 7 and 7 is taken, the
        // request gets 8. Relaxed order is enough because the table itself is guarded by the
        // mutex.
        const std::uint64_t candidate = next_request_id_.fetch_add(1, std::memory_order_relaxed);
        if (spare_node_.empty()) {
            if (auto [placed, inserted] = requests_.try_emplace(candidate, mutating, operation);
                inserted) {
                return &*placed;
            }
            // In a do-while loop this jumps to the condition, so the taken ID is still counted in
            // `tried`.
            continue;
        }
        spare_node_.key() = candidate;
        Tracked& reused = spare_node_.mapped();
        reused.mutating = mutating;
        reused.operation = operation;
        // The node still carries the flag of the request that used it before; left set, the new
        // request would count as written from the start.
        reused.written.store(false, std::memory_order_relaxed);
        auto placed = requests_.insert(std::move(spare_node_));
        if (placed.inserted) {
            return &*placed.position;
        }
        // A refused insert gives the node back, and it is kept for the next candidate.
        spare_node_ = std::move(placed.node);
    } while (++tried != 0);
    return std::unexpected(
        ClientError(client_errors::Connection{"request correlation table is exhausted"}));
}

std::expected<std::uint64_t, ClientError> RequestCorrelationTable::register_request(
    Operation operation, bool mutating) {
    return register_entry(operation, mutating).transform([](auto* entry) { return entry->first; });
}

std::expected<RequestRegistration, ClientError> RequestCorrelationTable::register_owned(
    Operation operation, bool mutating) {
    auto entry = register_entry(operation, mutating);
    if (!entry) {
        return std::unexpected(std::move(entry.error()));
    }
    // The registration holds a reference to the flag inside the map node. Nodes don't move when
    // other entries come and go, so it stays valid until this entry is released.
    return RequestRegistration(*this, (*entry)->first, (*entry)->second.written);
}

void RequestCorrelationTable::mark_request_written(std::uint64_t request_id) {
    std::lock_guard lock(requests_mutex_);
    require_unpoisoned_requests(requests_poison_);
    if (auto found = requests_.find(request_id); found != requests_.end()) {
        found->second.written.store(true, std::memory_order_release);
    }
}

bool RequestCorrelationTable::request_was_written(std::uint64_t request_id) const {
    std::lock_guard lock(requests_mutex_);
    require_unpoisoned_requests(requests_poison_);
    const auto found = requests_.find(request_id);
    // An unknown or already released ID reads as not written.
    return found != requests_.end() && found->second.written.load(std::memory_order_acquire);
}

std::optional<PendingRequestEntry> RequestCorrelationTable::release_request(
    std::uint64_t request_id) {
    Release released = release_entry(request_id);
    if (!released.fault.empty()) {
        internal_fault(released.fault);
    }
    return released.entry;
}

RequestCorrelationTable::Release RequestCorrelationTable::release_entry(
    std::uint64_t request_id) noexcept {
    Release released;
    bool now_empty = false;
    {
        std::lock_guard lock(requests_mutex_);
        if (requests_poison_.poisoned()) {
            released.fault = REQUESTS_UNPOISONED;
            return released;
        }
        // An ID that is not in the table is no fault: the returned entry stays empty.
        if (auto found = requests_.find(request_id); found != requests_.end()) {
            released.entry = found->second.entry();
            // The next registration reuses the entry's memory.
            auto node = requests_.extract(found);
            // One spare is kept at most; when the slot is taken, the extracted node is freed at
            // the end of this block.
            if (spare_node_.empty()) {
                spare_node_ = std::move(node);
            }
        }
        // Read under the lock but acted on after it, so a new request may already be registered
        // when the waiters wake.
        now_empty = requests_.empty();
    }
    // Most requests end with nobody waiting for the table to empty: no second lock then.
    if (now_empty && close_waiters_queued_.load(std::memory_order_acquire)) {
        std::vector<BudgetWaker> waiters;
        {
            std::lock_guard lock(close_waiters_mutex_);
            if (close_waiters_poison_.poisoned()) {
                released.fault = CLOSE_WAITERS_UNPOISONED;
                return released;
            }
            // Taking the whole list under the lock means two releases that both see an empty table
            // can't wake the same waiter twice.
            waiters = std::exchange(close_waiters_, {});
            close_waiters_queued_.store(false, std::memory_order_release);
        }
        // Woken with neither mutex held, so a waker that calls back into the table doesn't block
        // on it.
        for (const auto& waiter : waiters) {
            waiter.wake();
        }
    }
    return released;
}

void RequestCorrelationTable::add_close_waiter(BudgetWaker waker) {
    std::lock_guard lock(close_waiters_mutex_);
    if (close_waiters_poison_.poisoned()) {
        internal_fault(CLOSE_WAITERS_UNPOISONED);
    }
    PoisonFlag::Sentry sentry(close_waiters_poison_);
    close_waiters_.push_back(std::move(waker));
    // Set after the push and under the same mutex as the list, so the flag and the list change
    // together for anyone holding it.
    close_waiters_queued_.store(true, std::memory_order_release);
}

std::size_t RequestCorrelationTable::in_flight() const {
    std::lock_guard lock(requests_mutex_);
    return requests_.size();
}

std::size_t RequestCorrelationTable::close_waiter_count() const {
    std::lock_guard lock(close_waiters_mutex_);
    return close_waiters_.size();
}

void RequestRegistration::mark_written() {
    // The direct flag spares the table lock and the lookup; without it the entry is found by ID.
    if (written_ != nullptr) {
        written_->store(true, std::memory_order_release);
    } else if (table_ != nullptr) {
        table_->mark_request_written(request_id_);
    }
}

RequestRegistration::~RequestRegistration() {
    // A registration without a table has nothing to release.
    if (table_ == nullptr) {
        return;
    }
    // A fault stays recorded in the table for its next caller: a destructor cannot report it.
    // What the request's end costs its connection was settled with its exchange: judged
    // again here, a QUIC connection that kept answering would be dropped, and its
    // replacement would skip the back-off.
    (void)table_->release_entry(request_id_);
}

}  // namespace quorvelin::core
