/*
 * Fixes the enum value and the message of the value errors listed in one table, where the row
 * index is the expected kind. Smaller tests then cover what a single row cannot show: zero padding
 * of selectors, names of limit kinds and profiles, and the debug form. The errors are built
 * directly from their fields, so no value is encoded, encrypted or compressed here.
 */
#include "quorvelin/core/error/value_error.hpp"

#include <gtest/gtest.h>

namespace quorvelin::core {
namespace {

namespace ve = value_errors;

TEST(ValueError, EveryVariantInOrderWithItsText) {
    // Built ahead of the table because one row uses it twice, once as the wrapped error and once
    // to produce the expected tail of the message. New wording for structured errors therefore
    // does not break that row.
    const value::StructuredValueError structured = value::structured_value_errors::Truncated{4};
    // 2^100 + 7 does not fit in 64 bits, so a formatter that narrowed the version would print 7
    // instead of the 31-digit number expected below. The __extension__ keyword keeps pedantic
    // builds from warning about the 128-bit type.
    __extension__ const Uint128 huge = (static_cast<Uint128>(1) << 100) + 7;
    struct Case {
        ValueError error;
        // An owning string, unlike a plain literal pointer, because the Structured row joins its
        // text at run time and the result must live as long as the table.
        std::string text;
    };
    // Argument order differs between the size errors: ResourceLimit takes the limit before the
    // actual amount, while EncodedValueTooLarge and DecodedValueTooLarge take the actual size
    // first, so {10, 9} means 10 bytes against a maximum of 9. DecompressedLength takes the
    // expected length first.
    const Case cases[] = {
        {ve::InvalidCompressionLevel{-3}, "Zstandard level -3 is outside the supported range"},
        {ve::InvalidNamespace{}, "namespace ID must be a positive server-assigned identity"},
        {ve::InvalidItemIdLength{33}, "Item ID contains 33 bytes; maximum is 32"},
        {ve::InvalidEncryptionConfiguration{},
         "protected value codecs require Compact or Robust encryption"},
        {ve::InvalidValueKeyId{0}, "invalid value key ID 0"},
        {ve::InvalidValueKey{}, "value keys must not be all zero"},
        {ve::ValueKeyIdRebound{7}, "value key ID 7, was already assigned different key material"},
        {ve::KeyUnavailable{9}, "value key unavailable: 9"},
        {ve::Authentication{}, "value authentication failed"},
        {ve::Encryption{}, "value encryption failed"},
        {ve::Entropy{"no device"}, "operating-system entropy failed: no device"},
        {ve::ProtectionRequired{}, "client policy requires protected values"},
        {ve::EncryptionRequired{}, "client policy requires encrypted values"},
        {ve::EncryptionKeyRequired{}, "encrypted value requires a data protection key"},
        {ve::ProtectionProfileMismatch{ProtectionProfile::Robust, ProtectionProfile::Compact},
         "value protection profile mismatch: expected Robust, got Compact"},
        {ve::EncryptionProfileMismatch{ProtectionProfile::Unprotected, ProtectionProfile::Robust},
         "value encryption profile mismatch: expected Unprotected, got Robust"},
        {ve::UnsupportedVersion{huge},
         "unsupported value-format version 1267650600228229401496703205383"},
        {ve::CallerOwnedV0Required{},
         "caller-owned version-0 value requires the explicit pass-through API"},
        {ve::TruncatedEnvelope{}, "value envelope is truncated"},
        {ve::InvalidEncodedValue{"bad selector"}, "invalid encoded value: bad selector"},
        {ve::TruncatedProtectedBody{}, "protected value body is truncated"},
        {ve::UnsupportedSelector{0x03}, "unsupported value selector 0x03"},
        {ve::UnsupportedCompression{2}, "unsupported value compression identifier 2"},
        {ve::UnsupportedEncryption{5}, "unsupported value encryption identifier 5"},
        {ve::UnsupportedPayloadFormat{3}, "unsupported value payload format identifier 3"},
        {ve::UnsupportedSerialization{0}, "unsupported value serialization identifier 0"},
        {ve::ExpectedOpaqueBytes{}, "formatted value is not OpaqueBytes"},
        {ve::ExpectedStructuredValue{}, "formatted value is not StructuredValue-CBOR-v1"},
        {ve::UnsupportedStructuredValue{},
         "structured value cannot be represented as the compatibility JSON view"},
        {ve::InvalidJson{"unexpected end"}, "invalid canonical JSON: unexpected end"},
        {ve::NonCanonicalJson{}, "JSON payload is not canonical RFC 8785 JSON"},
        {ve::Structured{structured},
         "structured value failed validation: " + value::fmt_structured_value_error(structured)},
        {ve::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes, 67108864, 67108865},
         "ExpandedPayloadBytes limit 67108864 exceeded by 67108865"},
        {ve::EncodedValueTooLarge{10, 9}, "encoded value is too large: 10 bytes exceeds 9"},
        {ve::DecodedValueTooLarge{12, 11}, "decoded value is too large: 12 bytes exceeds 11"},
        {ve::Allocation{4096}, "failed to allocate 4096 bytes"},
        {ve::InvalidVu128{"value key ID", "field is not canonical"},
         "invalid value key ID: field is not canonical"},
        {ve::Zstandard{"decompression", "corrupted block"},
         "Zstandard decompression failed: corrupted block"},
        {ve::DecompressedLength{10, 8}, "decompressed length mismatch: expected 10, got 8"},
        {ve::ExpectedRawValue{}, "formatted value is not Raw serialization"},
    };
    // Keeps the row count deliberate: adding or removing a variant means editing the table and
    // this number together.
    static_assert(std::size(cases) == 40);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // A misplaced row fails here even if its message is right, and the rows after it usually
        // fail too, because they have shifted by one.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
        EXPECT_EQ(fmt_value_error(cases[i].error), cases[i].text);
    }
}

// The value 0 shows the padding: it prints as 0x00 and not as 0x0, while 0xc1 shows that letters
// stay in lower case.
TEST(ValueError, SelectorPrintsTwoLowerCaseHexDigits) {
    EXPECT_EQ(fmt_value_error(ve::UnsupportedSelector{0xc1}), "unsupported value selector 0xc1");
    EXPECT_EQ(fmt_value_error(ve::UnsupportedSelector{0}), "unsupported value selector 0x00");
}

// These names also appear inside longer messages, such as the ResourceLimit and profile mismatch
// rows, so renaming one changes that text as well.
TEST(ValueError, LimitKindsAndProfilesPrintByName) {
    EXPECT_EQ(fmt_value_limit_kind(ValueLimitKind::EnvelopeBytes), "EnvelopeBytes");
    EXPECT_EQ(fmt_value_limit_kind(ValueLimitKind::ZstdWindowBytes), "ZstdWindowBytes");
    EXPECT_EQ(fmt_value_limit_kind(ValueLimitKind::StructuredValue), "StructuredValue");
    EXPECT_EQ(fmt_protection_profile(ProtectionProfile::Unprotected), "Unprotected");
}

// Three shapes are expected: named fields in braces with strings in quotes, a single unnamed field
// in parentheses as in KeyUnavailable(3), and a bare name when there are no fields.
TEST(ValueError, DebugFormNamesVariantAndFields) {
    EXPECT_EQ(value_error_debug(ve::ResourceLimit{ValueLimitKind::EnvelopeBytes, 5, 6}),
              "ResourceLimit { resource: EnvelopeBytes, limit: 5, actual: 6 }");
    EXPECT_EQ(value_error_debug(ve::InvalidVu128{"a", "b"}),
              "InvalidVu128 { field: \"a\", reason: \"b\" }");
    EXPECT_EQ(value_error_debug(ve::KeyUnavailable{3}), "KeyUnavailable(3)");
    EXPECT_EQ(value_error_debug(ve::Authentication{}), "Authentication");
}

}  // namespace
}  // namespace quorvelin::core
