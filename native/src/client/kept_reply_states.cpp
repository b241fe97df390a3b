/*
 * Recycles reply states through a set of slots, so a call can reuse one handed back earlier; a
 * slot that is held is skipped, not waited for.
 */
#include "quorvelin/native/client/kept_reply_states.hpp"

#include <utility>

#include "quorvelin/native/records/native_result.hpp"

namespace quorvelin::native {

std::shared_ptr<KeptReplyStates::State> KeptReplyStates::take() {
    for (Slot& slot : slots_) {
        if (!slot.try_hold())
            continue;
        std::shared_ptr<State> state;
        // A state that cannot be renewed stays in its slot, and the search moves on.
        if (slot.state && runtime::renew_if_alone(slot.state))
            state = std::move(slot.state);
        slot.let_go();
        if (state)
            return state;
    }
    return std::make_shared<State>();
}

void KeptReplyStates::give_back(Receiver&& receiver) noexcept {
    std::shared_ptr<State> state = std::move(receiver).reclaim();
    if (!state)
        return;
    for (Slot& slot : slots_) {
        if (!slot.try_hold())
            continue;
        const bool kept = !slot.state;
        // With no free slot, this reference is simply dropped on return.
        if (kept)
            slot.state = std::move(state);
        slot.let_go();
        if (kept)
            return;
    }
}

}  // namespace quorvelin::native
