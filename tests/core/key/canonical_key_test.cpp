/*
 * Pins the CBOR bytes that application keys turn into, and the exact errors for input that is
 * refused. Raw bytes with a key type go through from_typed, which builds a key and hands back its
 * encoding; parse_canonical_key turns such bytes back into a typed key, and canonical_key_type
 * must agree with it on both the type and the error. Many of the inputs sit on a boundary: a head
 * that grows by a byte, the ends of the signed 64-bit range, or the 1 MiB size limit. The tests
 * share no state.
 */
#include "quorvelin/core/key/canonical_key.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ke = key_errors;

Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Keeps only the encoding of the built key and passes an error through unchanged, so callers can
// compare the whole expected value. The default spec accepts integer, text and byte keys alike.
std::expected<Bytes, KeyError> from_typed(KeyType type, const Bytes& raw,
                                          KeySpec spec = KeySpec::NamespaceHash) {
    auto key = canonical_key_from_application_key(type, spec, raw);
    if (!key)
        return std::unexpected(key.error());
    EXPECT_EQ(key->key_type, type);
    return key->encoded;
}

TEST(CanonicalKey, IntegerTextEncodings) {
    // The values sit where the head grows: 23 still fits in the first byte, 24 needs one more byte
    // and 256 needs two. A negative n is stored as -1 - n under major type 1, so -25 becomes 24
    // and gives 0x38 0x18, and the smallest 64-bit value has the argument 2^63 - 1.
    const struct {
        const char* text;
        Bytes encoded;
    } cases[] = {
        {"0", {0x00}},
        {"23", {0x17}},
        {"24", {0x18, 0x18}},
        {"255", {0x18, 0xFF}},
        {"256", {0x19, 0x01, 0x00}},
        {"-1", {0x20}},
        {"-25", {0x38, 0x18}},
        {"4294967296", {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"9223372036854775807", {0x1B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"-9223372036854775808", {0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto encoded = from_typed(KeyType::Integer, text_bytes(c.text));
        ASSERT_TRUE(encoded.has_value()) << fmt_key_error(encoded.error());
        EXPECT_EQ(*encoded, c.encoded);
        // Every encoding parses back to the same typed key.
        const auto parsed = parse_canonical_key(*encoded);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, *parse_integer_key_text(c.text));
    }
}

TEST(CanonicalKey, IntegerTextRefusals) {
    // The first two texts lie one past either end of the signed 64-bit range. Well-formed numbers
    // beyond it are out of range, while other spellings such as 007, +5 or -0 are invalid, which
    // leaves each integer a single accepted text.
    const struct {
        Bytes raw;
        KeyError error;
    } cases[] = {
        {text_bytes("9223372036854775808"), ke::IntegerOutOfRange{}},
        {text_bytes("-9223372036854775809"), ke::IntegerOutOfRange{}},
        {text_bytes("123456789012345678901234567890"), ke::IntegerOutOfRange{}},
        {text_bytes(""), ke::InvalidInteger{}},
        {text_bytes("-"), ke::InvalidInteger{}},
        {text_bytes("-0"), ke::InvalidInteger{}},
        {text_bytes("007"), ke::InvalidInteger{}},
        {text_bytes("00"), ke::InvalidInteger{}},
        {text_bytes("+5"), ke::InvalidInteger{}},
        {text_bytes(" 5"), ke::InvalidInteger{}},
        {text_bytes("5 "), ke::InvalidInteger{}},
        {text_bytes("1e3"), ke::InvalidInteger{}},
        {{0xFF}, ke::InvalidInteger{}},  // not UTF-8, still an integer failure
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.raw.begin(), c.raw.end()));
        EXPECT_EQ(from_typed(KeyType::Integer, c.raw), std::unexpected(c.error));
    }
}

TEST(CanonicalKey, IntegerMagnitudePastTheLimitIsTooLarge) {
    // 2^(8 * 1048576) needs 2525223 decimal digits: texts well below stay in range of
    // the limit, texts at or above it are refused with the size at that moment.
    const std::string huge(2600000, '9');
    // The full magnitude would take about 1079600 bytes (2600000 * log2(10) / 8), yet the error
    // carries 1048577: the conversion gives up at the first byte past the limit.
    EXPECT_EQ(parse_integer_key_text(huge),
              std::unexpected(KeyError(ke::TooLarge{1048577, 1048576})));
    const std::string big(3000, '9');
    // Parsing applies the size limit but not the 64-bit range, which is the encoder's check. The
    // same 3000 nines therefore parse here and are refused by encode_canonical_key below.
    const auto parsed = parse_integer_key_text(big);
    ASSERT_TRUE(parsed.has_value());
    const auto& magnitude = std::get<application_keys::Integer>(*parsed).magnitude;
    EXPECT_EQ(magnitude.size(), 1246u);  // ceil(3000 * log2(10) / 8)
    EXPECT_EQ(encode_canonical_key(*parsed), std::unexpected(KeyError(ke::IntegerOutOfRange{})));

    // Typed keys reach the same verdicts; long texts below the size limit are out of range.
    EXPECT_EQ(from_typed(KeyType::Integer, text_bytes(std::string(2000000, '9'))),
              std::unexpected(KeyError(ke::IntegerOutOfRange{})));
    EXPECT_EQ(from_typed(KeyType::Integer, text_bytes(huge)),
              std::unexpected(KeyError(ke::TooLarge{1048577, 1048576})));
    // Bad syntax takes precedence over range: the leading zero decides, although the 30 ones after
    // it are also too large for 64 bits.
    EXPECT_EQ(from_typed(KeyType::Integer, text_bytes("-0" + std::string(30, '1'))),
              std::unexpected(KeyError(ke::InvalidInteger{})));
}

TEST(CanonicalKey, TextAndByteKeys) {
    EXPECT_EQ(from_typed(KeyType::Text, {}), Bytes{0x60});
    EXPECT_EQ(from_typed(KeyType::Bytes, {}), Bytes{0x40});
    // The length counts UTF-8 bytes, not characters: the é takes two, so five letters give a
    // length of 6 and the head 0x66.
    EXPECT_EQ(from_typed(KeyType::Text, text_bytes("héllo")),
              (Bytes{0x66, 'h', 0xC3, 0xA9, 'l', 'l', 'o'}));
    EXPECT_EQ(from_typed(KeyType::Text, {0xC3, 0x28}),
              std::unexpected(KeyError(ke::InvalidUtf8{})));
    EXPECT_EQ(from_typed(KeyType::Text, {0xED, 0xA0, 0x80}),  // a surrogate
              std::unexpected(KeyError(ke::InvalidUtf8{})));

    // The head counts against the limit: 1 MiB - 5 payload bytes is the longest key.
    const Bytes longest(MAX_CANONICAL_KEY_BYTES - 5, 0xAB);
    const auto encoded = from_typed(KeyType::Bytes, longest);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->size(), MAX_CANONICAL_KEY_BYTES);
    // 0x000FFFFB is 1048571, the payload length; with the 5 head bytes the key comes to exactly
    // 1048576.
    EXPECT_EQ((Bytes(encoded->begin(), encoded->begin() + 5)),
              (Bytes{0x5A, 0x00, 0x0F, 0xFF, 0xFB}));
    EXPECT_TRUE(parse_canonical_key(*encoded).has_value());
    const Bytes one_more(MAX_CANONICAL_KEY_BYTES - 4, 0xAB);
    EXPECT_EQ(from_typed(KeyType::Bytes, one_more),
              std::unexpected(KeyError(ke::TooLarge{MAX_CANONICAL_KEY_BYTES + 1, 1048576})));
    // This payload is past the limit by itself, and the error reports its bare length, 1048577,
    // without adding a head.
    const Bytes payload_too_long(MAX_CANONICAL_KEY_BYTES + 1, 'a');
    EXPECT_EQ(from_typed(KeyType::Text, payload_too_long),
              std::unexpected(KeyError(ke::TooLarge{MAX_CANONICAL_KEY_BYTES + 1, 1048576})));
}

TEST(CanonicalKey, ByteKeyOrHashNeedsByteKeysAndKeepsTheRawBytes) {
    for (const KeyType type : {KeyType::Integer, KeyType::Text}) {
        // Refused before the key bytes are looked at: these are not even valid.
        const auto key =
            canonical_key_from_application_key(type, KeySpec::ByteKeyOrHash, Bytes{0xFF});
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), KeyError(ke::InvalidFormatForKeyType{KeySpec::ByteKeyOrHash, type}));
    }
    EXPECT_EQ(fmt_key_error(ke::InvalidFormatForKeyType{KeySpec::ByteKeyOrHash, KeyType::Text}),
              "key format ByteKeyOrHash requires key type bytes, got Text");
    // The encoding carries the head 0x42, while raw_bytes holds the two bytes as given. With
    // KeySpec::Hash below, raw_bytes stays unset, so code that reads it must check for a value.
    const auto key =
        canonical_key_from_application_key(KeyType::Bytes, KeySpec::ByteKeyOrHash, Bytes{1, 2});
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->encoded, (Bytes{0x42, 1, 2}));
    EXPECT_EQ(key->raw_bytes, (Bytes{1, 2}));
    const auto plain = canonical_key_from_application_key(KeyType::Bytes, KeySpec::Hash, Bytes{1});
    EXPECT_FALSE(plain->raw_bytes.has_value());
}

TEST(CanonicalKey, ParserRefusalsInCheckOrder) {
    // Rows with two faults pin which one is reported. 0x5A 0x00 0x10 0x00 0x01 promises 1048577
    // bytes and supplies none, yet it is too large rather than truncated. 0x18 0x17 spells 23 in
    // two bytes where one is enough; accepting it would give one key two encodings.
    const struct {
        Bytes input;
        KeyError error;
    } cases[] = {
        {{}, ke::Truncated{}},
        {{0x18}, ke::Truncated{}},
        {{0x42, 0x01}, ke::Truncated{}},
        {{0x1B, 0x00}, ke::Truncated{}},
        {{0x18, 0x17}, ke::NonCanonical{}},
        {{0x19, 0x00, 0xFF}, ke::NonCanonical{}},
        {{0x1A, 0x00, 0x00, 0xFF, 0xFF}, ke::NonCanonical{}},
        {{0x1B, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, ke::NonCanonical{}},
        {{0x58, 0x01, 0x00}, ke::NonCanonical{}},
        {{0x1B, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, ke::IntegerOutOfRange{}},
        {{0x3B, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, ke::IntegerOutOfRange{}},
        {{0xC2, 0x41, 0x01}, ke::UnsupportedType{}},  // a bignum tag
        {{0xC0}, ke::UnsupportedType{}},
        {{0xA0}, ke::UnsupportedType{}},
        {{0x80}, ke::UnsupportedType{}},
        {{0xF6}, ke::UnsupportedType{}},
        {{0xFB, 0, 0, 0, 0, 0, 0, 0, 0}, ke::NonCanonical{}},  // width checked first
        {{0x5F}, ke::UnsupportedType{}},
        {{0x1C}, ke::UnsupportedType{}},
        {{0x00, 0x00}, ke::TrailingBytes{}},
        {{0x41, 0x01, 0x02}, ke::TrailingBytes{}},
        {{0x62, 0xC3, 0x28}, ke::InvalidUtf8{}},
        {{0x5A, 0x00, 0x10, 0x00, 0x01}, ke::TooLarge{1048577, 1048576}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(parse_canonical_key(c.input), std::unexpected(c.error));
        // The check that builds no key refuses the same bytes with the same error.
        EXPECT_EQ(canonical_key_type(c.input), std::unexpected(c.error));
    }
    // An oversized input is refused before its first byte is read.
    const Bytes oversized(MAX_CANONICAL_KEY_BYTES + 1, 0xC0);
    EXPECT_EQ(parse_canonical_key(oversized),
              std::unexpected(KeyError(ke::TooLarge{1048577, 1048576})));
    EXPECT_EQ(canonical_key_type(oversized),
              std::unexpected(KeyError(ke::TooLarge{1048577, 1048576})));
}

TEST(CanonicalKey, ParsedKeysHaveTheirTypes) {
    EXPECT_EQ(parse_canonical_key(Bytes{0x38, 0x18}),
              ApplicationKey(application_keys::Integer{{25}, true}));
    EXPECT_EQ(parse_canonical_key(Bytes{0x00}), ApplicationKey(application_keys::Integer{}));
    // The argument 2^63 - 1 stands for -1 - (2^63 - 1) = -2^63, so the magnitude is 2^63, which
    // does not fit in a signed 64-bit integer.
    EXPECT_EQ(parse_canonical_key(Bytes{0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
              ApplicationKey(application_keys::Integer{{0x80, 0, 0, 0, 0, 0, 0, 0}, true}));
    EXPECT_EQ(parse_canonical_key(Bytes{0x61, 'a'}), ApplicationKey(application_keys::Text{"a"}));
    EXPECT_EQ(parse_canonical_key(Bytes{0x41, 0x07}), ApplicationKey(application_keys::Bytes{{7}}));
    // Every accepted key, including the largest negative integer and a long-headed text, has
    // the type the parse gives it.
    Bytes long_text{0x78, 0x18};
    long_text.resize(2 + 0x18, 'k');
    for (const Bytes& key : {Bytes{0x38, 0x18}, Bytes{0x00},
                             Bytes{0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                             Bytes{0x61, 'a'}, Bytes{0x41, 0x07}, Bytes{0x40}, long_text}) {
        SCOPED_TRACE(testing::PrintToString(key));
        const auto parsed = parse_canonical_key(key);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(canonical_key_type(key), application_key_type(*parsed));
    }
}

TEST(CanonicalKey, HelperFunctions) {
    Bytes head;
    // Major type 2 contributes 0x40, and 2^32 is the first length that needs an eight-byte
    // argument, marked by 27 in the low bits: 0x5B.
    write_cbor_head(head, 2, 0x100000000ULL);
    EXPECT_EQ(head, (Bytes{0x5B, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(integer_key_magnitude_bytes(0), Bytes{});
    EXPECT_EQ(integer_key_magnitude_bytes(0x10203), (Bytes{1, 2, 3}));
    // When trimming leaves no bytes, the negative flag is cleared too, so there is no negative
    // zero that would compare unequal to zero.
    EXPECT_EQ(trim_integer_key_bytes(true, Bytes{0, 0}), (application_keys::Integer{{}, false}));
    EXPECT_EQ(trim_integer_key_bytes(true, Bytes{0, 5}), (application_keys::Integer{{5}, true}));
    const Bytes input{0x01, 0x02, 0x03};
    CanonicalKeyCursor cursor{input, 1};
    EXPECT_EQ(read_canonical_key_string(cursor, 2)->size(), 2u);
    EXPECT_EQ(cursor.position, 3u);
    EXPECT_EQ(read_canonical_key_string(cursor, 1), std::unexpected(KeyError(ke::Truncated{})));
    // UINT64_MAX - 1 + 5 wraps around to 3, which is exactly the input size. Without the overflow
    // check the end of this read would look valid.
    CanonicalKeyCursor far{input, UINT64_MAX - 1};
    EXPECT_EQ(read_canonical_key_string(far, 5), std::unexpected(KeyError(ke::Overflow{})));
}

}  // namespace
}  // namespace quorvelin::core
