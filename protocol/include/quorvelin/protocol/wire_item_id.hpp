#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "quorvelin/protocol/limits.hpp"
#include "quorvelin/protocol/protocol_error.hpp"

namespace quorvelin::protocol {

// An item identifier as the protocol carries it: up to 32 bytes inline. Empty is valid here.
class WireItemId {
  public:
    WireItemId() = default;
    std::span<const std::uint8_t> bytes() const;
    std::size_t size() const { return len_; }
    bool operator==(const WireItemId& other) const;

  private:
    friend std::expected<WireItemId, ProtocolError> wire_item_id_from_bytes(
        std::span<const std::uint8_t> bytes);

    std::array<std::uint8_t, MAX_WIRE_ITEM_ID_LEN> bytes_{};
    std::uint8_t len_ = 0;
};

std::expected<WireItemId, ProtocolError> wire_item_id_from_bytes(
    std::span<const std::uint8_t> bytes);
inline std::span<const std::uint8_t> wire_item_id_bytes(const WireItemId& id) {
    return id.bytes();
}

}  // namespace quorvelin::protocol
