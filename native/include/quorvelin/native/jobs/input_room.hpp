#pragma once

// The room an item request's input reservation keeps beside the caller's key and value.
// A request may run another one first (the namespace open of a client's first request),
// and a raw SET's frame carries more than the key and the value. Reserving that room with
// the input, up front, means neither ever waits for bytes that only the request itself
// holds: the refusal, when there is no room, comes at once from the export.

#include <cstddef>
#include <cstdint>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/protocol/limits.hpp"
#include "quorvelin/protocol/request_layout.hpp"

namespace quorvelin::native {

// The largest SET frame less its largest item ID and value: opcode, request ID, namespace
// ID, lengths, flags and TTL. It also covers a namespace open with the client's own (empty)
// name, and the largest namespace descriptor (26 bytes) that answers it.
inline constexpr std::uint64_t ITEM_REQUEST_ROOM =
    protocol::MAX_REQUEST_FRAME_LEN - protocol::MAX_PAYLOAD_LEN - protocol::MAX_WIRE_ITEM_ID_LEN;
static_assert(ITEM_REQUEST_ROOM >= 26);

// Trims the input reservation of a request that is about to run to what it still needs: a
// SET of raw bytes keeps all of it for its frame; an enveloped SET counts its own forms and
// keeps the caller's bytes only; any other request needs none of it while it waits for its
// answer.
void trim_input_share(std::uint32_t operation, bool raw_bytes,
                      core::RequestBudgetReservation& share) noexcept;

}  // namespace quorvelin::native
