#pragma once

// A client's settled, watched requests in settle order, and the eventfd that is readable
// while any wait to be taken: from the end of the worker's pass that settled the first of
// them (one wake for the batch), until they are taken. The list is intrusive (each request
// carries its own links), so settling never allocates and a freed handle leaves it at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "quorvelin/native/completions/completion_watch.hpp"
#include "quorvelin/quorvelin_client.h"
#include "quorvelin/runtime/intrusive_list.hpp"
#include "quorvelin/runtime/process_origin.hpp"
#include "quorvelin/runtime/unique_fd.hpp"

namespace quorvelin::native {

class CompletionHub {
  public:
    CompletionHub() = default;
    CompletionHub(const CompletionHub&) = delete;
    CompletionHub& operator=(const CompletionHub&) = delete;

    // The eventfd, made on first asking; -1 (errno set) when it cannot be made, or once
    // the client is gone.
    int descriptor() noexcept;

    // Up to `capacity` completions, oldest first; the descriptor is reset when none is left,
    // and when none was there to begin with.
    std::size_t take(QuorvelinNativeCompletion* out, std::size_t capacity) noexcept;

    // The client is being freed, every request settled: the descriptor closes and nothing
    // is listed or reported again.
    void close() noexcept;

  private:
    friend class CompletionWatch;

    // Appends `watch`; true when the list was empty, and the caller then owes
    // signal_listed() once it has let go of the lock. Caller holds the lock.
    [[nodiscard]] bool list_locked(CompletionWatch& watch) noexcept;
    // Makes the descriptor readable for what list_locked listed: on a runtime once it has
    // run the tasks runnable now, so that the caller wakes once for every request they
    // settled, and at once elsewhere.
    static void signal_listed(std::shared_ptr<CompletionHub> hub) noexcept;
    void signal_owed() noexcept;
    // The same at once. Caller holds the lock.
    void signal_owed_locked() noexcept;
    // Readable exactly while something is listed: a list emptied by a take or a free resets
    // the descriptor. Caller holds the lock.
    void reset_if_empty_locked() noexcept;
    // Resets the count. Caller holds the lock.
    void drain_locked() noexcept;

    std::mutex mutex_;
    runtime::IntrusiveList<CompletionWatch> listed_;
    runtime::UniqueFd event_;
    // The eventfd's count is non-zero, or owed: once per empty list turning non-empty.
    bool signalled_ = false;
    // Owed and not yet written; a take that empties the list first forgives it.
    bool owed_ = false;
    // Counts written outside the lock: claimed under it, landed once written, and a drain
    // that ran before some had landed, which their writers then make good.
    std::uint64_t claimed_ = 0;
    std::atomic<std::uint64_t> landed_{0};
    std::atomic<bool> stale_{false};
    bool closed_ = false;
    // A forked child's copy of the client shares the list's descriptor with the parent and
    // may hold a copy of its lock taken for good: the child leaves both alone.
    runtime::ProcessOrigin origin_;
};

}  // namespace quorvelin::native
