#include "quorvelin/native/client/kept_reply_states.hpp"

#include <utility>

#include "quorvelin/native/records/native_result.hpp"

namespace quorvelin::native {

std::shared_ptr<KeptReplyStates::State> KeptReplyStates::take() {
    {
        std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < count_; ++k) {
            if (runtime::renew_if_alone(kept_[k])) {
                std::shared_ptr<State> state = std::move(kept_[k]);
                kept_[k] = std::move(kept_[--count_]);
                return state;
            }
        }
    }
    return std::make_shared<State>();
}

void KeptReplyStates::give_back(Receiver&& receiver) noexcept {
    std::shared_ptr<State> state = std::move(receiver).reclaim();
    if (!state)
        return;
    std::lock_guard lock(mutex_);
    if (count_ < kKept)
        kept_[count_++] = std::move(state);
}

}  // namespace quorvelin::native
