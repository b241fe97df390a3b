/*
 * Builds item IDs of bounded length and converts them to their wire form. Overlong bytes given to
 * item_id_from_bytes produce a ClientError, while in item_id_from_short_bytes they are an internal
 * fault, so its callers must check the length first.
 */
#include "quorvelin/core/key/item_id.hpp"

#include <algorithm>
#include <format>

#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::core {

std::expected<ItemId, ClientError> item_id_from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > MAX_ITEM_ID_BYTES) {
        return std::unexpected(configuration_error(
            "item_id",
            std::format("must contain at most {} bytes, got {}", MAX_ITEM_ID_BYTES, bytes.size())));
    }
    return item_id_from_short_bytes(bytes);
}

ItemId item_id_from_digest(std::span<const std::uint8_t, 32> digest) {
    return item_id_from_short_bytes(digest);
}

ItemId item_id_from_short_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > MAX_ITEM_ID_BYTES)
        internal_fault("item ID longer than 32 bytes");
    ItemId id;
    // The length check above keeps this copy inside the buffer and lets the size fit in one byte.
    std::ranges::copy(bytes, id.bytes_.begin());
    id.length_ = static_cast<std::uint8_t>(bytes.size());
    return id;
}

protocol::WireItemId item_id_to_protocol(const ItemId& item_id) {
    auto wire = protocol::wire_item_id_from_bytes(item_id.bytes());
    if (!wire)
        internal_fault("client ItemId was validated before protocol conversion");
    return *wire;
}

}  // namespace quorvelin::core
