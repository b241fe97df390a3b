#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvelin/core/budget/budget_waker.hpp"
#include "quorvelin/core/client/connection_state.hpp"
#include "quorvelin/core/client/poison_flag.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/error/operation.hpp"
#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/word_mutex.hpp"

namespace quorvelin::core {

// A written request of this kind has an unknown outcome once its connection fails: it
// changes server state, or it is EXPERIMENTAL_SYNC.
inline bool outcome_unknown_once_written(bool mutating, Operation operation) {
    return mutating || operation == Operation::ExperimentalSync;
}

// One request in flight.
struct PendingRequestEntry {
    bool mutating;
    bool written;  // the frame was handed to the transport at least once
    Operation operation;
    bool operator==(const PendingRequestEntry&) const = default;
};

class RequestRegistration;
class CutShortWatch;

// The requests that changed server state, or may have, and were cut short once a byte of
// them may have left: noted while a job's body is destroyed at its deadline, so that the
// job answers what its caller can rely on.
class CutShortMutations {
  public:
    void note(Operation operation) noexcept { operations_ |= bit(operation); }
    // The first noted operation, leaving out `ignored` (an implicit namespace open, for a
    // job whose own request is an item request).
    std::optional<Operation> first_except(std::optional<Operation> ignored) const noexcept {
        std::uint32_t left = operations_ & ~(ignored ? bit(*ignored) : 0U);
        if (left == 0)
            return std::nullopt;
        return static_cast<Operation>(std::countr_zero(left));
    }

  private:
    static constexpr std::uint32_t bit(Operation operation) noexcept {
        return 1U << static_cast<unsigned>(operation);
    }
    std::uint32_t operations_ = 0;
};

// Hands out the request IDs of one client and tracks the requests in flight. IDs start
// at `first_request_id` (0 for a client), go up by one, wrap, and skip IDs still in use.
// Thread-safe; no lock is held across a suspension point or nested with another.
class RequestCorrelationTable {
  public:
    explicit RequestCorrelationTable(ConnectionStatus& status, std::uint64_t first_request_id = 0);
    RequestCorrelationTable(const RequestCorrelationTable&) = delete;
    RequestCorrelationTable& operator=(const RequestCorrelationTable&) = delete;

    // ClientClosed when the client is closed (no ID is consumed); Connection "request
    // correlation table is exhausted" when every ID is in use.
    std::expected<std::uint64_t, ClientError> register_request(Operation operation, bool mutating);
    // As register_request, with the guard that owns the ID: its mark_written takes neither
    // the lock nor a lookup.
    std::expected<RequestRegistration, ClientError> register_owned(Operation operation,
                                                                   bool mutating);
    // Unregistered IDs are ignored.
    void mark_request_written(std::uint64_t request_id);
    // False for an unregistered ID.
    bool request_was_written(std::uint64_t request_id) const;
    // Removes the entry; when the table is then empty, wakes (and forgets) every close
    // waiter.
    std::optional<PendingRequestEntry> release_request(std::uint64_t request_id);

    // A waker to fire the next time the table becomes empty.
    void add_close_waiter(BudgetWaker waker);

    // An exchange dropped unfinished: noted for the watch in place, if any.
    void note_cut_short(Operation operation) noexcept;
    // While a caller's deadline cuts requests short (a watch is in place): the instant its
    // request timeout counted from. An exchange dropped then ended at its deadline, and
    // nothing when it was dropped for another reason.
    std::optional<runtime::Instant> deadline_cut_began() const noexcept;

    // Moves the ID counter (tests use it to reach the wrap).
    void set_next_request_id(std::uint64_t next) { next_request_id_.store(next); }

    std::size_t in_flight() const;
    std::size_t close_waiter_count() const;
    ConnectionStatus& status() const { return status_; }

  private:
    friend class RequestRegistration;
    friend class CutShortWatch;
    friend struct RequestCorrelationTableProbe;  // tests: poisons the locks on purpose

    // An entry as the table keeps it: `written` is set by the request's own registration
    // without the lock, and read by anyone.
    struct Tracked {
        Tracked(bool is_mutating, Operation op) : mutating(is_mutating), operation(op) {}
        bool mutating;
        Operation operation;
        std::atomic<bool> written{false};
        PendingRequestEntry entry() const {
            return {mutating, written.load(std::memory_order_acquire), operation};
        }
    };
    // Keyed by the table's own IDs, handed out in order and never taken from a response:
    // nobody else chooses them, and consecutive IDs fill the buckets evenly as they are.
    using Requests = std::unordered_map<std::uint64_t, Tracked>;

    std::expected<Requests::value_type*, ClientError> register_entry(Operation operation,
                                                                     bool mutating);

    struct Release {
        std::optional<PendingRequestEntry> entry;
        std::string_view fault;  // empty unless a poisoned lock stopped the release
    };
    // release_request without raising, for the registration guard's destructor. A
    // poisoned lock stays poisoned, so the next call that checks it reports the fault.
    Release release_entry(std::uint64_t request_id) noexcept;

    ConnectionStatus& status_;
    std::atomic<std::uint64_t> next_request_id_;
    // Word mutexes: every request takes and lets go of the table twice, uncontended but for
    // pipelined callers, and these critical sections never wait on anything.
    mutable runtime::WordMutex requests_mutex_;
    PoisonFlag requests_poison_;
    Requests requests_;
    Requests::node_type spare_node_;  // a released entry, kept for the next registration
    mutable runtime::WordMutex close_waiters_mutex_;
    PoisonFlag close_waiters_poison_;
    std::vector<BudgetWaker> close_waiters_;
    // Set while close_waiters_ holds a waker. A registration that checks the table after
    // adding its waker is ordered by requests_mutex_ before a release that would miss it.
    std::atomic<bool> close_waiters_queued_{false};
    // Set only on the worker's thread, around a destruction it makes; nobody else reads it.
    CutShortWatch* cut_short_ = nullptr;
};

// While alive, a caller's deadline is cutting requests short: notes the mutations whose
// exchanges are dropped unfinished. Held around the synchronous destruction of one job's
// body, so that what it notes is that job's own; `began` is the instant the job's request
// timeout counted from.
class CutShortWatch {
  public:
    CutShortWatch(RequestCorrelationTable& table, runtime::Instant began) noexcept
        : table_(table), began_(began), previous_(std::exchange(table.cut_short_, this)) {}
    CutShortWatch(const CutShortWatch&) = delete;
    CutShortWatch& operator=(const CutShortWatch&) = delete;
    ~CutShortWatch() { table_.cut_short_ = previous_; }

    const CutShortMutations& seen() const noexcept { return seen_; }

  private:
    friend class RequestCorrelationTable;

    RequestCorrelationTable& table_;
    runtime::Instant began_;
    CutShortMutations seen_;
    CutShortWatch* previous_;
};

inline void RequestCorrelationTable::note_cut_short(Operation operation) noexcept {
    if (cut_short_ != nullptr)
        cut_short_->seen_.note(operation);
}

inline std::optional<runtime::Instant> RequestCorrelationTable::deadline_cut_began()
    const noexcept {
    if (cut_short_ == nullptr)
        return std::nullopt;
    return cut_short_->began_;
}

// Owns one registered request ID. Destroyed without `mark_released` (an early exit or
// an abandoned operation), it releases the ID itself; the connection is left as the
// request's exchange settled it.
class RequestRegistration {
  public:
    RequestRegistration(RequestCorrelationTable& table, std::uint64_t request_id)
        : table_(&table), request_id_(request_id) {}
    RequestRegistration(RequestRegistration&& other) noexcept
        : table_(std::exchange(other.table_, nullptr)),
          request_id_(other.request_id_),
          written_(std::exchange(other.written_, nullptr)) {}
    RequestRegistration& operator=(RequestRegistration&&) = delete;
    RequestRegistration(const RequestRegistration&) = delete;
    RequestRegistration& operator=(const RequestRegistration&) = delete;
    ~RequestRegistration();

    std::uint64_t request_id() const { return request_id_; }
    // The frame was handed to the transport; as the table's mark_request_written.
    void mark_written();
    // The operation released the ID itself.
    void mark_released() {
        table_ = nullptr;
        written_ = nullptr;
    }

  private:
    friend class RequestCorrelationTable;
    RequestRegistration(RequestCorrelationTable& table, std::uint64_t request_id,
                        std::atomic<bool>& written)
        : table_(&table), request_id_(request_id), written_(&written) {}

    RequestCorrelationTable* table_;  // null once released
    std::uint64_t request_id_;
    // The entry's own flag, which stays put until the entry is released; null when the
    // guard was made from an ID alone.
    std::atomic<bool>* written_ = nullptr;
};

}  // namespace quorvelin::core
