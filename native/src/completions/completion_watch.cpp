#include "quorvelin/native/completions/completion_watch.hpp"

#include <mutex>

#include "quorvelin/native/completions/completion_hub.hpp"

namespace quorvelin::native {

// The two sides meet on `phase_`: the first to leave Unwatched does so by compare-and-swap
// outside the lock (the common case, a request nobody watches, costs the worker nothing
// more); every later move happens under the hub's lock.

QuorvelinWatchResult CompletionWatch::watch(QuorvelinNativeRequest& request,
                                            std::uint64_t tag) noexcept {
    if (!hub_)
        return QUORVELIN_WATCH_NO_CLIENT;
    // The refusal a forked child's own call on its parent's client got.
    if (!hub_->origin_.is_current()) [[unlikely]]
        return QUORVELIN_WATCH_OTHER_PROCESS;
    std::lock_guard lock(hub_->mutex_);
    if (hub_->closed_)
        return QUORVELIN_WATCH_CLIENT_FREED;
    Phase seen = phase_.load(std::memory_order_acquire);
    if (seen == Phase::Unwatched) {
        request_ = &request;
        tag_ = tag;
        if (phase_.compare_exchange_strong(seen, Phase::Watched, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return QUORVELIN_WATCH_ACCEPTED;
        // It settled meanwhile: `seen` is Settled now.
    }
    if (seen != Phase::Settled)
        return QUORVELIN_WATCH_ALREADY_WATCHED;
    request_ = &request;
    tag_ = tag;
    if (hub_->list_locked(*this))
        hub_->signal_owed_locked();
    return QUORVELIN_WATCH_ACCEPTED;
}

void CompletionWatch::forget() noexcept {
    Phase seen = phase_.load(std::memory_order_acquire);
    while (seen == Phase::Unwatched || seen == Phase::Settled) {
        if (phase_.compare_exchange_weak(seen, Phase::Done, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            return;
    }
    if (seen == Phase::Done)
        return;
    // Watched or Listed: only moved under the lock from here on.
    std::lock_guard lock(hub_->mutex_);
    if (phase_.load(std::memory_order_relaxed) == Phase::Listed) {
        runtime::IntrusiveList<CompletionWatch>::remove(*this);
        hub_->reset_if_empty_locked();
    }
    phase_.store(Phase::Done, std::memory_order_relaxed);
}

void CompletionWatch::channel_settled() noexcept {
    Phase seen = Phase::Unwatched;
    if (phase_.compare_exchange_strong(seen, Phase::Settled, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
        return;
    if (seen != Phase::Watched)
        return;
    std::shared_ptr<CompletionHub> owing;
    {
        std::lock_guard lock(hub_->mutex_);
        // The handle may have been freed, or the client closed, since.
        if (phase_.load(std::memory_order_relaxed) != Phase::Watched)
            return;
        if (hub_->closed_) {
            phase_.store(Phase::Done, std::memory_order_relaxed);
            return;
        }
        if (!hub_->list_locked(*this))
            return;
        // Once listed, the watch may be taken and freed the moment the lock goes.
        owing = hub_;
    }
    CompletionHub::signal_listed(std::move(owing));
}

}  // namespace quorvelin::native
