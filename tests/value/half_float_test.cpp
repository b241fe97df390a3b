/*
 * Checks the widening of 16-bit float patterns to double against exact values for zeros, normal
 * and subnormal numbers, infinities and NaNs.
 */
#include "quorvelin/value/half_float.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvelin::value {
namespace {

TEST(HalfFloat, ConvertsEveryClassOfValue) {
    const struct {
        std::uint16_t bits;
        double value;
    } cases[] = {
        {0x0000, 0.0},
        {0x3C00, 1.0},
        {0xC000, -2.0},
        {0x7BFF, 65504.0},
        {0x0001, 5.960464477539063e-08},
        {0x8001, -5.960464477539063e-08},
        {0x03FF, 6.097555160522461e-05},
        {0x0400, 6.103515625e-05},
        {0x3555, 0.333251953125},
        {0x7C00, std::numeric_limits<double>::infinity()},
        {0xFC00, -std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(half_float_bits_to_f64(c.bits), c.value) << c.bits;
    }
    // Negative zero compares equal to 0.0, so the sign bit is tested by itself.
    EXPECT_TRUE(std::signbit(half_float_bits_to_f64(0x8000)));
    // NaN is unequal even to itself, which rules out the table above.
    for (const std::uint16_t nan : {0x7C01, 0x7E00, 0xFFFF}) {
        EXPECT_TRUE(std::isnan(half_float_bits_to_f64(nan)));
    }
}

}  // namespace
}  // namespace quorvelin::value
