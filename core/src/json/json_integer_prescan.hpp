#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvelin::core::detail {

inline constexpr std::string_view JSON_INTEGER_NOT_EXACT =
    "JSON integers must be exactly representable as IEEE-754 binary64 values";
inline constexpr std::string_view JSON_NUMBER_NOT_FINITE =
    "JSON numbers must be finite IEEE-754 values";

// Looks at every integer-like token outside strings before any syntax is checked; the
// message of the first token that is not finite or not exact, if any.
std::optional<std::string_view> prescan_json_integers(std::span<const std::uint8_t> text);

}  // namespace quorvelin::core::detail
