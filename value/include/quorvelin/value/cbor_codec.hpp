#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorvelin/value/allocation_budget.hpp"
#include "quorvelin/value/structured_value.hpp"
#include "quorvelin/value/structured_value_error.hpp"

namespace quorvelin::value {

// Decodes exactly one CBOR data item. Every allocation is first charged against
// `allocation_limit` and then `budget`; what the budget grants stays recorded with it.
std::expected<StructuredValue, StructuredValueError> decode_structured_value(
    std::span<const std::uint8_t> input, const StructuredValueLimits& limits,
    std::uint64_t allocation_limit, AllocationBudget& budget);

// Encodes a tree as its preferred serialisation with definite lengths. Map entries are
// written in stored order, never sorted.
std::expected<std::vector<std::uint8_t>, StructuredValueError> encode_structured_value(
    const StructuredValue& value, const StructuredValueLimits& limits,
    std::uint64_t allocation_limit, AllocationBudget& budget);

}  // namespace quorvelin::value
