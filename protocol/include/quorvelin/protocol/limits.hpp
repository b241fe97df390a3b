#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin::protocol {

// Largest response payload and largest request value: 64 MiB.
inline constexpr std::uint64_t MAX_PAYLOAD_LEN = 0x4000000;
// Status byte plus two 9-byte vu128 integers.
inline constexpr std::size_t RESPONSE_HEADER_MAX_LEN = 19;
inline constexpr std::uint64_t RESPONSE_FRAME_MAX = MAX_PAYLOAD_LEN + RESPONSE_HEADER_MAX_LEN;
inline constexpr std::size_t MAX_WIRE_ITEM_ID_LEN = 32;
inline constexpr std::size_t VU128_MAX_LEN = 9;

}  // namespace quorvelin::protocol
