/*
 * Checks the vu128 integer codec from both sides against fixed byte strings. One table drives
 * encoding, decoding with a stray byte behind the value, and decoding of truncated input; two
 * further tests cover input the decoder must refuse. Decoding has three outcomes, kept apart by
 * nested results: an error, a success without a value for input that is still incomplete, and a
 * success with the value and the number of bytes it used.
 */
#include "quorvelin/protocol/vu128.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorvelin::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Up to four bytes, the leading one bits of the first byte give the length and its other bits hold
// the lowest part of the value: 300 is 0xAC 0x04, with 300 & 63 = 0x2C under the 0x80 mark and 300
// >> 6 = 4 behind it. From 0xF3 on, the first byte only gives the length and the value follows,
// low byte first.
struct Vector {
    std::uint64_t value;
    Bytes encoding;
};

// Every length class with its boundaries.
const Vector kVectors[] = {
    {0, {0x00}},
    {127, {0x7F}},
    {128, {0x80, 0x02}},
    {300, {0xAC, 0x04}},
    {16383, {0xBF, 0xFF}},
    {16384, {0xC0, 0x00, 0x02}},
    {2097151, {0xDF, 0xFF, 0xFF}},
    {2097152, {0xE0, 0x00, 0x00, 0x02}},
    {67108864, {0xE0, 0x00, 0x00, 0x40}},
    {268435455, {0xEF, 0xFF, 0xFF, 0xFF}},
    {268435456, {0xF3, 0x00, 0x00, 0x00, 0x10}},
    {0xFFFFFFFF, {0xF3, 0xFF, 0xFF, 0xFF, 0xFF}},
    {0x100000000, {0xF4, 0x00, 0x00, 0x00, 0x00, 0x01}},
    {0x00FFFFFFFFFFFFFF, {0xF6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {0x0100000000000000, {0xF7, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
    {UINT64_MAX, {0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(Vu128, EncodesAndDecodesEveryLengthClass) {
    for (const auto& [value, encoding] : kVectors) {
        SCOPED_TRACE(value);
        const auto encoded = encode_vu128(value);
        EXPECT_EQ(Bytes(encoded.view().begin(), encoded.view().end()), encoding);

        // The extra byte shows that the decoder stops at the value's own length, not at the end of
        // the input.
        Bytes with_trailer = encoding;
        with_trailer.push_back(0xAA);
        const auto decoded = decode_vu128(with_trailer, "ctx");
        ASSERT_TRUE(decoded.has_value());
        ASSERT_TRUE(decoded->has_value());
        EXPECT_EQ(**decoded, (DecodedVu128{value, encoding.size()}));

        // Every proper prefix is incomplete.
        for (std::size_t n = 0; n < encoding.size(); ++n) {
            const auto partial = decode_vu128(std::span(encoding).first(n), "ctx");
            ASSERT_TRUE(partial.has_value());
            EXPECT_FALSE(partial->has_value()) << "prefix " << n;
        }
    }
}

TEST(Vu128, RejectsNonCanonicalForms) {
    const Bytes cases[] = {
        {0x80, 0x00},                          // zero in two bytes
        {0xC0, 0x00, 0x00},                    // zero in three bytes
        {0xF0, 0x05},                          // long form with one byte
        {0xF1, 0x05, 0x00},                    // long form with two bytes
        {0xF2, 0x05, 0x00, 0x00},              // long form with three bytes
        {0xF3, 0xFF, 0xFF, 0xFF, 0x0F},        // 268,435,455 belongs to the 4-byte class
        {0xF4, 0x00, 0x00, 0x00, 0x10, 0x00},  // zero high byte
        {0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
    };
    for (const auto& input : cases) {
        const auto decoded = decode_vu128(input, "response request ID");
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(),
                  ProtocolError(protocol_errors::NonCanonicalVaruint{"response request ID"}));
        EXPECT_EQ(fmt_protocol_error(decoded.error()),
                  "response request ID uses a non-canonical vu128 encoding");
    }
}

TEST(Vu128, RefusesF8ToFfBeforeLookingAtLength) {
    // The counter is an int because a std::uint8_t would wrap from 0xFF to 0 and the loop would
    // not end.
    for (int first = 0xF8; first <= 0xFF; ++first) {
        const Bytes input{static_cast<std::uint8_t>(first)};
        const auto decoded = decode_vu128(input, "response payload length");
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(fmt_protocol_error(decoded.error()),
                  "response payload length exceeds the supported 64-bit vu128 range");
    }
}

}  // namespace
}  // namespace quorvelin::protocol
