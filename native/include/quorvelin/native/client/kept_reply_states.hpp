#pragma once

// The reply states of a client's synchronous calls, kept once their reply was taken and
// reused by its next calls when the worker has let go of them: a call then allocates none.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

#include "quorvelin/runtime/reply_channel.hpp"

struct QuorvelinNativeResult;

namespace quorvelin::native {

class KeptReplyStates {
  public:
    using State = runtime::ReplyChannelState<QuorvelinNativeResult>;
    using Receiver = runtime::ReplyReceiver<QuorvelinNativeResult>;

    // A kept state the worker has let go of, fresh; or a new one.
    std::shared_ptr<State> take();
    // Ends the receiver; the state of one that took its reply is kept while there is room.
    void give_back(Receiver&& receiver) noexcept;

  private:
    // A caller's last state may still be in the worker's hands at its next call: two per
    // caller that calls at once, then more callers allocate.
    static constexpr std::size_t kKept = 4;

    // One caller at a time looks into a slot; a slot another caller holds is passed over
    // rather than waited for, so no call ever waits here.
    struct Slot {
        std::atomic<bool> held{false};
        std::shared_ptr<State> state;

        bool try_hold() noexcept { return !held.exchange(true, std::memory_order_acquire); }
        void let_go() noexcept { held.store(false, std::memory_order_release); }
    };

    std::array<Slot, kKept> slots_;
};

}  // namespace quorvelin::native
