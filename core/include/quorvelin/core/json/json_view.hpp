#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "quorvelin/core/budget/conversion_budget.hpp"
#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/budget/value_codec_limits.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/core/json/json_value.hpp"
#include "quorvelin/value/structured_value.hpp"

namespace quorvelin::core {

// Checks a JSON tree against the value-format limits before it is sealed: depth, node count
// (member names included), finite numbers and unique member names. Keeps no reservation.
std::expected<void, ValueError> validate_json_value(const JsonValue& value,
                                                    const ValueCodecLimits& limits,
                                                    const std::shared_ptr<RequestBudget>& budget);

// The structured form of a JSON tree: numbers become 64-bit floats (keeping -0), objects
// become maps with text keys in member order. Buffers are reserved through `budget`.
std::expected<value::StructuredValue, ValueError> json_view_to_structured_value(
    const JsonValue& value, std::uint64_t structured_depth, std::uint64_t structured_items,
    ConversionBudget& budget);

// The compatibility JSON view of a structured value, or nothing when it has none
// (undefined, bytes, a non-text map key, an integer binary64 cannot hold exactly, float
// bits outside their width: anywhere in the tree).
std::expected<std::optional<JsonValue>, ValueError> structured_value_to_json_view(
    const value::StructuredValue& value, std::uint64_t structured_depth, ConversionBudget& budget);

}  // namespace quorvelin::core
