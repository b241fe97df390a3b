/*
 * Checks that each key error in the table has the expected enum value and the exact text, then
 * samples the names of key types and specs and the debug form. The table index serves as the
 * expected kind, so row order is part of the test.
 */
#include "quorvelin/core/error/key_error.hpp"

#include <gtest/gtest.h>

namespace quorvelin::core {
namespace {

namespace ke = key_errors;

TEST(KeyError, EveryVariantInOrderWithItsText) {
    // Rows follow the enum: moving one without moving its enumerator breaks the kind check even
    // when the text is right.
    struct Case {
        KeyError error;
        const char* text;
    };
    const Case cases[] = {
        {ke::TooLarge{1048577, 1048576}, "key input is too large: 1048577 bytes exceeds 1048576"},
        // Actual first, then expected, by their lower-case names.
        {ke::KeyTypeMismatch{KeyType::Bytes, KeyType::Integer},
         "key type integer does not match configured key type bytes"},
        {ke::KeySpecMismatch{KeyType::Text, KeyType::Bytes},
         "key type bytes does not match key spec text"},
        {ke::InvalidFormatForKeyType{KeySpec::ByteKeyOrHash, KeyType::Text},
         "key format ByteKeyOrHash requires key type bytes, got Text"},
        {ke::TrailingBytes{}, "canonical key contains trailing bytes"},
        {ke::NonCanonical{}, "canonical key is not deterministic preferred CBOR"},
        {ke::UnsupportedType{}, "canonical key contains an unsupported CBOR item"},
        {ke::InvalidUtf8{}, "text key is not valid UTF-8"},
        {ke::InvalidInteger{}, "integer key is not canonical signed decimal text"},
        {ke::Truncated{}, "canonical key is truncated"},
        {ke::IntegerOutOfRange{}, "integer key is outside the signed i64 range"},
        {ke::InvalidNamespace{}, "namespace ID must be a positive server-assigned identity"},
        {ke::Overflow{}, "canonical key length or integer argument overflows"},
    };
    static_assert(std::size(cases) == 13);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // TooLarge stands first and must convert to 0, Overflow stands last and must convert to
        // 12.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
        EXPECT_EQ(fmt_key_error(cases[i].error), cases[i].text);
    }
}

// Key types have two spellings: fmt_key_type gives lower case and key_type_variant_name keeps the
// enumerator's. The InvalidFormatForKeyType message above mixes them, with "bytes" for the
// required type and "Text" for the one received.
TEST(KeyError, NamesOfKeyTypesAndSpecs) {
    EXPECT_EQ(fmt_key_type(KeyType::Integer), "integer");
    EXPECT_EQ(key_type_variant_name(KeyType::Bytes), "Bytes");
    EXPECT_EQ(key_spec_name(KeySpec::NamespaceHash), "NamespaceHash");
    EXPECT_EQ(key_spec_name(KeySpec::PublicKeyOrHash), "PublicKeyOrHash");
    EXPECT_EQ(key_spec_name(KeySpec::Hash), "Hash");
    // Field order matters for this pair of numbers: the size comes first and the maximum second,
    // so {2, 1} reads as 2 bytes against a limit of 1.
    EXPECT_EQ(key_error_debug(ke::TooLarge{2, 1}), "TooLarge { size: 2, maximum: 1 }");
    EXPECT_EQ(key_error_debug(ke::Truncated{}), "Truncated");
}

}  // namespace
}  // namespace quorvelin::core
