/*
 * Cuts an input's budget share down before its request runs, depending on the operation and on
 * whether the input is raw.
 */
#include "quorvelin/native/jobs/input_room.hpp"

#include "quorvelin/native/exports/request_inputs.hpp"
#include "quorvelin/quorvelin_client.h"

namespace quorvelin::native {

void trim_input_share(std::uint32_t operation, bool raw_bytes,
                      core::RequestBudgetReservation& share) noexcept {
    if (!operation_takes_set_options(operation)) {
        share.reset();
    } else if (!raw_bytes || operation != QUORVELIN_OPERATION_SET) {
        // Of the requests that get this far, only a raw SET keeps its whole share.
        share.shrink(ITEM_REQUEST_ROOM);
    }
}

}  // namespace quorvelin::native
