#pragma once

#include <cstdint>

namespace quorvelin::core::detail {

// What reading JSON and viewing structured values as JSON charge to a value budget, in bytes:
// one object member, and one slot of the set that finds duplicate member names.
inline constexpr std::uint64_t MEMBER_CHARGE = 56;
inline constexpr std::uint64_t NAME_SET_CHARGE_PER_SLOT = 17;

}  // namespace quorvelin::core::detail
