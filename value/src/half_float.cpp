/*
 * Widens half-precision bits to a double, which holds each finite half exactly.
 */
#include "quorvelin/value/half_float.hpp"

#include <cmath>
#include <limits>

namespace quorvelin::value {

double half_float_bits_to_f64(std::uint16_t bits) {
    const bool negative = (bits & 0x8000) != 0;
    const int exponent = (bits >> 10) & 0x1F;
    const int fraction = bits & 0x3FF;
    double magnitude = 0;
    if (exponent == 0) {
        magnitude = std::ldexp(fraction, -24);
    } else if (exponent == 31) {
        if (fraction != 0) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        magnitude = std::numeric_limits<double>::infinity();
    } else {
        // Restores the implicit leading bit; 25 is the bias 15 plus 10 fraction bits, so 0x3C00
        // gives 1024 * 2^-10 = 1.
        magnitude = std::ldexp(fraction + 1024, exponent - 25);
    }
    return negative ? -magnitude : magnitude;
}

}  // namespace quorvelin::value
