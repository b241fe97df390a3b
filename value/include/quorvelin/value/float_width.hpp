#pragma once

#include <cstdint>
#include <string_view>

namespace quorvelin::value {

// The width of a CBOR float as it came off the wire; the bits are never widened or narrowed.
enum class FloatWidth : std::uint8_t {
    Bits16 = 0,
    Bits32 = 1,
    Bits64 = 2,
};

std::string_view float_width_name(FloatWidth width);

}  // namespace quorvelin::value
