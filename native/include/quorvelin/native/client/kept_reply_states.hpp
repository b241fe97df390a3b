#pragma once

// The reply states of a client's synchronous calls, kept once their reply was taken and
// reused by its next calls when the worker has let go of them: a call then allocates none.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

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

    std::mutex mutex_;
    std::array<std::shared_ptr<State>, kKept> kept_;
    std::size_t count_ = 0;
};

}  // namespace quorvelin::native
