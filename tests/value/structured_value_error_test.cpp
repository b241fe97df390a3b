/*
 * Pins down the outward form of the error type: the numeric order of its kinds, the readable
 * message and the structured diagnostic of each. One table drives all three checks, and a second
 * test covers the names and reason texts that these strings are put together from.
 */
#include "quorvelin/value/structured_value_error.hpp"

#include <gtest/gtest.h>

namespace quorvelin::value {
namespace {

namespace sve = structured_value_errors;
using Kind = StructuredValueLimitKind;

TEST(StructuredValueError, KindsTextsAndDiagnosticsInOrder) {
    struct Case {
        StructuredValueError error;
        const char* text;
        const char* diagnostic;
    };
    // The position in this table is the expected number of the kind, so a row must not be moved or
    // inserted without the enumeration changing to match. The same raw bits appear in two
    // notations: the message pads them to 16 hex digits, while the diagnostic prints 0x10000 as
    // the decimal 65536.
    const Case cases[] = {
        {sve::ResourceLimit{Kind::IntegerBytes, 9, 10}, "IntegerBytes limit 9 exceeded by 10",
         "ResourceLimit { resource: IntegerBytes, limit: 9, actual: 10 }"},
        {sve::Allocation{48}, "failed to allocate 48 bytes", "Allocation { size: 48 }"},
        {sve::InvalidFloat{FloatWidth::Bits16, 0x10000},
         "invalid Bits16 float raw bits 0x0000000000010000",
         "InvalidFloat { width: Bits16, raw_bits: 65536 }"},
        {sve::Truncated{0}, "truncated CBOR at byte 0", "Truncated { offset: 0 }"},
        {sve::TrailingBytes{1}, "trailing CBOR bytes at byte 1", "TrailingBytes { offset: 1 }"},
        {sve::InvalidEncoding{0, sve::INVALID_ADDITIONAL_INFORMATION},
         "invalid CBOR encoding at byte 0: invalid additional information",
         "InvalidEncoding { offset: 0, reason: \"invalid additional information\" }"},
        {sve::UnsupportedType{0, 7, 24},
         "unsupported CBOR type at byte 0: major type 7, additional information 24",
         "UnsupportedType { offset: 0, major: 7, additional: 24 }"},
        {sve::IndefiniteLength{3}, "indefinite-length CBOR item at byte 3",
         "IndefiniteLength { offset: 3 }"},
        {sve::InvalidUtf8{0}, "invalid UTF-8 text string at byte 0", "InvalidUtf8 { offset: 0 }"},
        {sve::InvalidInteger{1, sve::BIGNUM_NOT_BYTE_STRING},
         "invalid integer at byte 1: bignum tag must wrap a byte string",
         "InvalidInteger { offset: 1, reason: \"bignum tag must wrap a byte string\" }"},
        {sve::NonScalarKey{0}, "non-scalar map key at entry 0", "NonScalarKey { index: 0 }"},
        {sve::DuplicateKey{1}, "duplicate map key at entry 1", "DuplicateKey { index: 1 }"},
    };
    // The bound is written out, so a new row is checked only once it is raised.
    for (int i = 0; i < 12; ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(static_cast<int>(c.error.kind()), i);
        EXPECT_EQ(fmt_structured_value_error(c.error), c.text);
        EXPECT_EQ(structured_value_error_diagnostic(c.error), c.diagnostic);
    }
}

TEST(StructuredValueError, NamesAndReasons) {
    EXPECT_EQ(structured_value_limit_kind_name(Kind::Bytes), "Bytes");
    EXPECT_EQ(structured_value_limit_kind_name(Kind::Depth), "Depth");
    EXPECT_EQ(structured_value_limit_kind_name(Kind::Items), "Items");
    EXPECT_EQ(float_width_name(FloatWidth::Bits32), "Bits32");
    EXPECT_EQ(float_width_name(FloatWidth::Bits64), "Bits64");
    EXPECT_EQ(sve::BIGNUM_EMPTY, "bignum magnitude must not be empty");
    EXPECT_EQ(sve::BIGNUM_NOT_MINIMAL, "bignum magnitude is not minimal");
    // The figure after "exceeded by" is the actual value, not the excess over the limit. A limit
    // of 9 and an actual 10 therefore read "exceeded by 10", and a limit set to zero reads
    // "exceeded by 0".
    EXPECT_EQ(fmt_structured_value_error(sve::ResourceLimit{Kind::Bytes, 1, 0}),
              "Bytes limit 1 exceeded by 0");
}

}  // namespace
}  // namespace quorvelin::value
