#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/protocol/wire_item_id.hpp"

namespace quorvelin::core {

inline constexpr std::size_t MAX_ITEM_ID_BYTES = 32;

// The server-side identity of an item: at most 32 bytes, zero-filled after its length.
class ItemId {
  public:
    ItemId() = default;

    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), length_}; }
    std::size_t size() const { return length_; }
    bool operator==(const ItemId&) const = default;

  private:
    friend std::expected<ItemId, ClientError> item_id_from_bytes(
        std::span<const std::uint8_t> bytes);
    friend ItemId item_id_from_digest(std::span<const std::uint8_t, 32> digest);
    friend ItemId item_id_from_short_bytes(std::span<const std::uint8_t> bytes);

    std::array<std::uint8_t, MAX_ITEM_ID_BYTES> bytes_{};
    std::uint8_t length_ = 0;
};

// The raw calls' item ID: the caller's bytes themselves. More than 32 bytes is a
// Configuration error on "item_id".
std::expected<ItemId, ClientError> item_id_from_bytes(std::span<const std::uint8_t> bytes);

// For the derivation, which only builds IDs that fit.
ItemId item_id_from_digest(std::span<const std::uint8_t, 32> digest);
ItemId item_id_from_short_bytes(std::span<const std::uint8_t> bytes);

protocol::WireItemId item_id_to_protocol(const ItemId& item_id);

}  // namespace quorvelin::core
