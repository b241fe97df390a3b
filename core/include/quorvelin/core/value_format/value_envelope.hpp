#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/value_format/budgeted_value.hpp"
#include "quorvelin/core/value_format/value_codec.hpp"
#include "quorvelin/core/value_format/value_selector.hpp"

// The stored form of a value: version 1 (vu128), the selector, the value key ID (vu128,
// protected bodies only) and the body. Protected bodies authenticate the value AAD, which
// binds the namespace ID, the item ID and the envelope header.
namespace quorvelin::core {

// Prefix, namespace ID, item ID length and item ID, then the envelope header as stored.
std::vector<std::uint8_t> build_value_aad(NamespaceId namespace_id,
                                          std::span<const std::uint8_t> item_id,
                                          std::uint8_t selector,
                                          std::span<const std::uint8_t> key_id_field);

// The encoder's input: bytes the caller keeps (copied or compressed into a new charged
// buffer), or a charged buffer handed over with its reservation and reused. Borrowed bytes
// that their caller already counts (`counted`) are written into the envelope where they
// lie without a second charge; uncounted ones are charged as their copy would be.
struct BorrowedPayload {
    std::span<const std::uint8_t> bytes;
    bool counted = false;
};
struct OwnedPayload {
    std::vector<std::uint8_t> bytes;
    RequestBudgetReservation reservation;
};
using EnvelopePayload = std::variant<BorrowedPayload, OwnedPayload>;

// The decoder's result and the reservations that keep it counted; dropping it releases them.
struct DecodedPayload {
    std::vector<std::uint8_t> bytes;
    PayloadFormat format = PayloadFormat::OpaqueBytes;
    std::shared_ptr<RequestBudgetReservation> stored_reservation;
    RequestBudgetReservation envelope_reservation;
    RequestBudgetReservation decompressed_reservation;
};

// The envelope comes back without reservation, ready to be sent.
std::expected<BudgetedValue, ValueError> encode_value_envelope(
    const ValueCodec& codec, NamespaceId namespace_id, std::span<const std::uint8_t> item_id,
    PayloadFormat format, EnvelopePayload payload);
// Consumes the stored value; a plain or protected body is returned in the buffer it came in.
std::expected<DecodedPayload, ValueError> decode_value_envelope(
    const ValueCodec& codec, NamespaceId namespace_id, std::span<const std::uint8_t> item_id,
    BudgetedValue stored);
// A caller-owned version-0 value, unchanged (leading 0x00 included).
std::expected<std::vector<std::uint8_t>, ValueError> open_version0_value(const ValueCodec& codec,
                                                                         BudgetedValue stored);

}  // namespace quorvelin::core
