#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/core/json/json_value.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/value_format/budgeted_value.hpp"
#include "quorvelin/core/value_format/value_codec.hpp"
#include "quorvelin/value/structured_value.hpp"

// The three ways values are read and written on top of the envelope: canonical JSON text
// (OpaqueBytes), structured values as CBOR (StructuredValue) and generated-contract values.
// Opened values hold no reservation; every buffer on the way is charged to the codec budget.
namespace quorvelin::core {

// A generated-contract value: raw bytes, or the compatibility JSON view of a structured value.
namespace formatted_values {
struct Raw {
    std::vector<std::uint8_t> bytes;
};
struct Json {
    JsonValue value;
};
}  // namespace formatted_values
using FormattedValue = std::variant<formatted_values::Raw, formatted_values::Json>;

struct DecodedStructuredPayload {
    std::vector<RequestBudgetReservation> reservations;
    value::StructuredValue value;  // released before its reservations
};
struct EncodedStructuredPayload {
    std::vector<std::uint8_t> bytes;
    RequestBudgetReservation reservation;
};

std::expected<JsonValue, ValueError> open_json_value(const ValueCodec& codec,
                                                     NamespaceId namespace_id,
                                                     std::span<const std::uint8_t> item_id,
                                                     BudgetedValue stored);
std::expected<BudgetedValue, ValueError> seal_json_value(const ValueCodec& codec,
                                                         NamespaceId namespace_id,
                                                         std::span<const std::uint8_t> item_id,
                                                         JsonValue value);

std::expected<value::StructuredValue, ValueError> open_structured_value(
    const ValueCodec& codec, NamespaceId namespace_id, std::span<const std::uint8_t> item_id,
    BudgetedValue stored);
std::expected<BudgetedValue, ValueError> seal_structured_value(
    const ValueCodec& codec, NamespaceId namespace_id, std::span<const std::uint8_t> item_id,
    value::StructuredValue value);
// Only CBOR of the structured-value profile within the limits is stored: the caller's
// bytes are decoded and the encoder's output for that tree is sealed.
std::expected<BudgetedValue, ValueError> seal_structured_cbor(const ValueCodec& codec,
                                                              NamespaceId namespace_id,
                                                              std::span<const std::uint8_t> item_id,
                                                              std::span<const std::uint8_t> cbor);
std::expected<std::vector<std::uint8_t>, ValueError> structured_value_to_cbor(
    const ValueCodec& codec, const value::StructuredValue& value);

std::expected<DecodedStructuredPayload, ValueError> decode_structured_payload(
    const ValueCodec& codec, std::span<const std::uint8_t> cbor);
std::expected<EncodedStructuredPayload, ValueError> encode_structured_payload(
    const ValueCodec& codec, const value::StructuredValue& value);

std::expected<FormattedValue, ValueError> open_contract_value(const ValueCodec& codec,
                                                              NamespaceId namespace_id,
                                                              std::span<const std::uint8_t> item_id,
                                                              BudgetedValue stored);
std::expected<BudgetedValue, ValueError> seal_contract_value(const ValueCodec& codec,
                                                             NamespaceId namespace_id,
                                                             std::span<const std::uint8_t> item_id,
                                                             FormattedValue value);

}  // namespace quorvelin::core
