/*
 * Keeps an item ID inline as a fixed array plus a used length. Construction refuses oversized
 * input, and reads check the length again before forming a view.
 */
#include "quorvelin/protocol/wire_item_id.hpp"

#include <algorithm>

#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::protocol {

std::span<const std::uint8_t> WireItemId::bytes() const {
    if (len_ > MAX_WIRE_ITEM_ID_LEN)
        internal_fault("wire item ID length exceeds its array");
    return {bytes_.data(), len_};
}

bool WireItemId::operator==(const WireItemId& other) const {
    // Compares only the used bytes, so whatever lies past the length does not matter.
    return std::ranges::equal(bytes(), other.bytes());
}

std::expected<WireItemId, ProtocolError> wire_item_id_from_bytes(
    std::span<const std::uint8_t> bytes) {
    // Must precede the copy, which does not check the array's bounds itself. Empty input passes
    // and gives an ID of length 0.
    if (bytes.size() > MAX_WIRE_ITEM_ID_LEN) {
        return std::unexpected(
            protocol_errors::InvalidItemIdLength{MAX_WIRE_ITEM_ID_LEN, bytes.size()});
    }
    WireItemId id;
    std::ranges::copy(bytes, id.bytes_.begin());
    id.len_ = static_cast<std::uint8_t>(bytes.size());
    return id;
}

}  // namespace quorvelin::protocol
