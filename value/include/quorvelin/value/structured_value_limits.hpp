#pragma once

#include <cstdint>
#include <string_view>

namespace quorvelin::value {

// Bounds on one structured value, in both directions. The defaults are those of the
// value-format settings.
struct StructuredValueLimits {
    // Decoding: the largest input and the largest single string; encoding: the largest output.
    std::uint64_t bytes = 67'108'864;
    // Nested containers (arrays and maps); 1..=1,000,000.
    std::uint64_t depth = 128;
    // Data items in one document: scalars, container heads and bignums each count once.
    std::uint64_t items = 1'000'000;
    // The largest magnitude of an integer, in bytes.
    std::uint64_t integer_bytes = 1'048'576;

    bool operator==(const StructuredValueLimits&) const = default;
};

inline constexpr std::uint64_t STRUCTURED_DEPTH_MAX = 1'000'000;

enum class StructuredValueLimitKind : std::uint8_t {
    Bytes = 0,
    Depth = 1,
    Items = 2,
    IntegerBytes = 3,
};

std::string_view structured_value_limit_kind_name(StructuredValueLimitKind kind);

}  // namespace quorvelin::value
