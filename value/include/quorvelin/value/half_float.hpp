#pragma once

#include <cstdint>

namespace quorvelin::value {

// The binary64 value of IEEE 754 binary16 bits: subnormals and infinities keep their
// sign; every NaN becomes the quiet NaN.
double half_float_bits_to_f64(std::uint16_t bits);

}  // namespace quorvelin::value
