/*
 * Hands out the shared connection pointer under the slot's mutex, so a caller keeps its own
 * reference after unlocking; a poisoned slot gives an error instead.
 */
#include "quorvelin/core/client/connection_slot.hpp"

namespace quorvelin::core {

ClientError connection_state_lock_poisoned() {
    return client_errors::Connection{"connection state lock is poisoned"};
}

std::expected<std::shared_ptr<TransportConnection>, ClientError> ConnectionSlot::current() const {
    std::lock_guard lock(mutex_);
    if (poison_.poisoned()) {
        return std::unexpected(connection_state_lock_poisoned());
    }
    return connection_;
}

}  // namespace quorvelin::core
