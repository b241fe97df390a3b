#pragma once

// One asynchronous request's part in its client's completions: whether the caller asked to
// hear when it settles, whether it has, and its place in the client's list once both hold.
// The worker settles it through its reply channel; the caller watches and frees it.

#include <atomic>
#include <cstdint>
#include <memory>

#include "quorvelin/quorvelin_client.h"
#include "quorvelin/runtime/intrusive_list.hpp"
#include "quorvelin/runtime/reply_channel.hpp"

namespace quorvelin::native {

class CompletionHub;

class CompletionWatch final : public runtime::SettleHook, public runtime::ListHook {
  public:
    // A request answered at submission starts settled.
    explicit CompletionWatch(bool settled) noexcept
        : phase_(settled ? Phase::Settled : Phase::Unwatched) {}
    CompletionWatch(const CompletionWatch&) = delete;
    CompletionWatch& operator=(const CompletionWatch&) = delete;

    // The client's completions; once, before the handle reaches the caller.
    void attach(std::shared_ptr<CompletionHub> hub) noexcept { hub_ = std::move(hub); }

    // Reported once, with `tag`, when it settles: listed now if it already has.
    QuorvelinWatchResult watch(QuorvelinNativeRequest& request, std::uint64_t tag) noexcept;

    // The handle is being freed: never reported, and out of the list if it was there.
    void forget() noexcept;

    // The worker's side: the request's reply channel has settled.
    void channel_settled() noexcept override;

  private:
    friend class CompletionHub;

    enum class Phase : std::uint8_t {
        Unwatched,  // nobody asked, not settled
        Watched,    // asked, not settled
        Settled,    // settled, nobody asked
        Listed,     // both: in the client's list
        Done,       // taken, freed, or its client gone
    };

    std::atomic<Phase> phase_;
    std::shared_ptr<CompletionHub> hub_;
    // Written before the watch is published, like the list's links under the hub's lock.
    QuorvelinNativeRequest* request_ = nullptr;
    std::uint64_t tag_ = 0;
};

}  // namespace quorvelin::native
