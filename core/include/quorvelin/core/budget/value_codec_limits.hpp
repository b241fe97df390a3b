#pragma once

#include <algorithm>
#include <cstdint>

#include "quorvelin/value/structured_value_limits.hpp"

namespace quorvelin::core {

// The limits of the value format, in this order; every codec is built with these values.
struct ValueCodecLimits {
    // The largest stored value (envelope).
    std::uint64_t max_envelope_bytes = 67'108'864;
    // The largest plain payload, JSON text included.
    std::uint64_t max_expanded_payload_bytes = 67'108'864;
    std::uint64_t max_zstd_window_bytes = 67'108'864;
    std::uint64_t max_structured_depth = 128;
    std::uint64_t max_structured_items = 1'000'000;
    std::uint64_t max_structured_integer_bytes = 1'048'576;
    // The largest single budget reservation a value operation makes.
    std::uint64_t max_reservation_bytes = 67'108'864;

    bool operator==(const ValueCodecLimits&) const = default;
};

// The CBOR codec's limits derived from the value-format limits.
inline value::StructuredValueLimits structured_value_limits(const ValueCodecLimits& limits) {
    return value::StructuredValueLimits{
        .bytes = std::min(limits.max_reservation_bytes, limits.max_expanded_payload_bytes),
        .depth = limits.max_structured_depth,
        .items = limits.max_structured_items,
        .integer_bytes = limits.max_structured_integer_bytes,
    };
}

}  // namespace quorvelin::core
