/*
 * Checks the CBOR decoder and encoder from both ends: raw bytes are decoded into a value tree and
 * encoded back, and trees are built by hand to reach states the decoder would refuse. The decode
 * and encode helpers run with a budget that never runs out, so errors there come from the input,
 * the tree or the limits. The budget tests call the codec directly with their own CountingBudget
 * and compare the exact sequence of requests. The remaining tests cover duplicate map keys, very
 * deep nesting and map keys chosen to collide in the standard library's string hash.
 */
#include "quorvelin/value/cbor_codec.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "value/stdlib_hash_collisions.hpp"

namespace quorvelin::value {
namespace {

namespace sve = structured_value_errors;
using Bytes = std::vector<std::uint8_t>;
using Kind = StructuredValueLimitKind;

// 64 MiB, far above what the ordinary cases need. Tests of the allocation limit itself pass small
// figures such as 100 or 177 instead.
constexpr std::uint64_t kAllocationLimit = 67'108'864;

// Grants until `grants` is used up, recording what was asked.
class CountingBudget final : public AllocationBudget {
  public:
    // The default count is in practice never used up, while 0 refuses the very first request.
    explicit CountingBudget(std::uint64_t grants = UINT64_MAX) : grants_(grants) {}
    bool try_reserve(std::uint64_t bytes) override {
        // Recorded before the refusal check, so a refused request also shows up in the list.
        asked.push_back(bytes);
        if (grants_ == 0) {
            return false;
        }
        --grants_;
        granted += bytes;
        return true;
    }
    std::vector<std::uint64_t> asked;
    std::uint64_t granted = 0;

  private:
    std::uint64_t grants_;
};

// Each call gets a fresh budget, so no charge carries over from one case to the next.
std::expected<StructuredValue, StructuredValueError> decode(const Bytes& input,
                                                            StructuredValueLimits limits = {}) {
    CountingBudget budget;
    return decode_structured_value(input, limits, kAllocationLimit, budget);
}

std::expected<Bytes, StructuredValueError> encode(const StructuredValue& value,
                                                  StructuredValueLimits limits = {}) {
    CountingBudget budget;
    return encode_structured_value(value, limits, kAllocationLimit, budget);
}

// Builds an integer from its sign and the big-endian bytes of its absolute value, not from CBOR's
// -1 - n form. So -2 is {true, {0x02}}, and zero has an empty magnitude.
StructuredValue integer(bool negative, Bytes magnitude) {
    return StructuredValue::integer(StructuredInteger{negative, std::move(magnitude)});
}

// Appends to its own copy of the prefix: repeat(0xFF, 8, {0x3B}) gives nine bytes, the head 0x3B
// followed by an eight-byte argument of all ones.
Bytes repeat(std::uint8_t byte, std::size_t count, Bytes prefix = {}) {
    prefix.insert(prefix.end(), count, byte);
    return prefix;
}

TEST(CborCodec, RoundTripsPreferredEncodings) {
    // Every input here is already in the form the encoder chooses, so the output must match byte
    // for byte. Floats keep the width they arrived in: 1.0 appears as both a 16-bit and a 64-bit
    // float, and the two even count as different keys of one map, as do the text "a" and the byte
    // string "a".
    const Bytes cases[] = {
        {0xF7},
        {0xF6},
        {0xF4},
        {0xF5},
        {0x00},
        {0x17},
        {0x18, 0x18},
        {0x19, 0x01, 0x00},
        {0x1A, 0x00, 0x01, 0x00, 0x00},
        {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
        {0x20},
        repeat(0xFF, 8, {0x3B}),  // -2^64
        {0xF9, 0x3C, 0x00},
        {0xFA, 0x7F, 0xC0, 0x00, 0x01},  // a signalling NaN stays as it came
        {0xFB, 0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x62, 0xC3, 0xA9},
        {0x43, 0x00, 0xFF, 0x01},
        {0x60},
        {0x80},
        {0xA0},
        {0x82, 0x01, 0x82, 0x02, 0x03},
        {0xA2, 0x02, 0x00, 0x01, 0x00},  // stored order, never sorted
        {0xA2, 0xF9, 0x3C, 0x00, 0x00, 0xFB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x00},
        {0xA2, 0x61, 0x61, 0x00, 0x41, 0x61, 0x00},
        repeat(0x00, 8, {0xC2, 0x49, 0x01}),  // 2^64
        repeat(0x00, 8, {0xC3, 0x49, 0x01}),  // -2^64 - 1
    };
    for (const auto& input : cases) {
        auto decoded = decode(input);
        ASSERT_TRUE(decoded) << fmt_structured_value_error(decoded.error());
        auto encoded = encode(*decoded);
        ASSERT_TRUE(encoded) << fmt_structured_value_error(encoded.error());
        EXPECT_EQ(*encoded, input);
    }
}

TEST(CborCodec, DecodesNonPreferredFormsToTheirValues) {
    struct Case {
        Bytes input;
        Bytes magnitude;
        bool negative;
        Bytes reencoded;
    };
    // Negative CBOR integers hold n for the value -1 - n. Thus 0xC3 0x41 0x01 has n = 1 and means
    // -2, which is re-encoded in the short form 0x21. Nine bytes of 0xFF under tag 3 have n = 2^72
    // - 1, so the value is -2^72 and its magnitude takes ten bytes, one more than was on the wire.
    const Case cases[] = {
        {{0x18, 0x05}, {0x05}, false, {0x05}},
        {{0xC2, 0x41, 0x01}, {0x01}, false, {0x01}},
        {{0xC3, 0x41, 0x01}, {0x02}, true, {0x21}},
        {repeat(0xFF, 8, {0x3B}), {0x01, 0, 0, 0, 0, 0, 0, 0, 0}, true, repeat(0xFF, 8, {0x3B})},
        {repeat(0xFF, 9, {0xC3, 0x49}), repeat(0x00, 9, {0x01}), true,
         repeat(0xFF, 9, {0xC3, 0x49})},
        {{0x00}, {}, false, {0x00}},
    };
    for (const auto& c : cases) {
        auto decoded = decode(c.input);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, integer(c.negative, c.magnitude));
        EXPECT_EQ(encode(*decoded).value(), c.reencoded);
    }
    // 2^64 is the first positive value that does not fit an eight-byte argument, so it goes out as
    // tag 2 around a nine-byte string.
    EXPECT_EQ(encode(integer(false, {0x01, 0, 0, 0, 0, 0, 0, 0, 0})).value(),
              repeat(0x00, 8, {0xC2, 0x49, 0x01}));
    // -500 is -1 - 499, and 499 is 0x01F3, hence the two-byte argument after 0x39.
    EXPECT_EQ(encode(StructuredValue::signed_integer(-500)).value(), (Bytes{0x39, 0x01, 0xF3}));
}

// A truncation is reported where the unavailable part would start, not at the head of the item:
// 0x63 0x61 0x61 promises three bytes of text from offset 1 but has two, so the offset is 1.
// Errors about an item's content, such as bad UTF-8, point at its head instead.
TEST(CborCodec, RefusesMalformedInputWithOffsets) {
    struct Case {
        Bytes input;
        StructuredValueError error;
    };
    // DuplicateKey and NonScalarKey carry the index of the map entry, not a byte offset. A faulty
    // bignum key is refused before it is compared: 0xC3 0x41 0x00 would stand for -1, the same as
    // the earlier key 0x20, yet the result is InvalidInteger at byte 3.
    const Case cases[] = {
        {{}, sve::Truncated{0}},
        {{0x82, 0x00}, sve::Truncated{2}},
        {{0x19, 0x01}, sve::Truncated{1}},
        {{0x63, 0x61, 0x61}, sve::Truncated{1}},
        {{0xC2, 0x40}, sve::InvalidInteger{0, sve::BIGNUM_EMPTY}},
        {{0xC2, 0x42, 0x00, 0x01}, sve::InvalidInteger{0, sve::BIGNUM_NOT_MINIMAL}},
        {{0xC2, 0x01}, sve::InvalidInteger{1, sve::BIGNUM_NOT_BYTE_STRING}},
        {{0xC2}, sve::Truncated{1}},
        {{0xC2, 0x5F}, sve::IndefiniteLength{1}},
        {{0xC2, 0x43, 0x01}, sve::Truncated{2}},
        {{0x9F}, sve::IndefiniteLength{0}},
        {{0xFF}, sve::IndefiniteLength{0}},
        {{0xF8, 0x20}, sve::UnsupportedType{0, 7, 24}},
        {{0xE0}, sve::UnsupportedType{0, 7, 0}},
        {{0xC1, 0x00}, sve::UnsupportedType{0, 6, 1}},
        {{0xD8, 0x20, 0x00}, sve::UnsupportedType{0, 6, 24}},
        {{0x1C}, sve::InvalidEncoding{0, sve::INVALID_ADDITIONAL_INFORMATION}},
        {{0x81, 0x5E}, sve::InvalidEncoding{1, sve::INVALID_ADDITIONAL_INFORMATION}},
        {{0x01, 0x02}, sve::TrailingBytes{1}},
        {{0x62, 0xC3, 0x28}, sve::InvalidUtf8{0}},
        {{0x81, 0x63, 0xED, 0xA0, 0x80}, sve::InvalidUtf8{1}},  // a surrogate
        {{0xA2, 0x01, 0x00, 0x01, 0x00}, sve::DuplicateKey{1}},
        {{0xA1, 0x80, 0x00}, sve::NonScalarKey{0}},
        {{0xA2, 0x00, 0x00, 0xA0, 0x00}, sve::NonScalarKey{1}},
        {{0xA2, 0x61, 0x61, 0x00, 0x61, 0x61, 0x00}, sve::DuplicateKey{1}},
        {{0xA2, 0x20, 0x00, 0xC3, 0x41, 0x00, 0x00},
         sve::InvalidInteger{3, sve::BIGNUM_NOT_MINIMAL}},
        {{0xA2, 0x20, 0x00, 0x20, 0x00}, sve::DuplicateKey{1}},
    };
    for (const auto& c : cases) {
        auto decoded = decode(c.input);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.error) << structured_value_error_diagnostic(decoded.error());
    }
}

TEST(CborCodec, EnforcesLimitsWithTheirFigures) {
    struct Case {
        Bytes input;
        StructuredValueLimits limits;
        std::optional<StructuredValueError> error;
    };
    const auto with = [](std::uint64_t bytes, std::uint64_t depth, std::uint64_t items,
                         std::uint64_t integer_bytes) {
        return StructuredValueLimits{bytes, depth, items, integer_bytes};
    };
    // The head announces 2^40 bytes of text but only 11 follow. The announced length has to be
    // held against the byte limit first, or this would come out as a truncation.
    Bytes huge_text = {0x7B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    huge_text.resize(20, 0x61);
    // Only containers add depth, so an array holding a scalar passes at depth 1 while an array in
    // an array needs 2. Items count the container itself plus its children, with key and value
    // counted apart: 0xA2 gives 1 + 2 * 2 = 5, refused from the head alone. A limit of zero is
    // itself an error, reported with the smallest permitted value 1 and the actual 0. Integer
    // bytes are those of the magnitude, so nine 0xFF bytes under tag 3 count as ten.
    const Case cases[] = {
        {{0x81, 0x00}, with(64, 1, 10, 8), std::nullopt},
        {{0x81, 0x80}, with(64, 1, 10, 8), sve::ResourceLimit{Kind::Depth, 1, 2}},
        {{0x81, 0x81, 0x00}, with(64, 1, 10, 8), sve::ResourceLimit{Kind::Depth, 1, 2}},
        {{0x00}, with(64, 1'000'001, 10, 8), sve::ResourceLimit{Kind::Depth, 1'000'000, 1'000'001}},
        {{0x00}, with(0, 1, 1, 1), sve::ResourceLimit{Kind::Bytes, 1, 0}},
        {{0x00}, with(1, 0, 1, 1), sve::ResourceLimit{Kind::Depth, 1, 0}},
        {{0x00}, with(1, 1, 0, 1), sve::ResourceLimit{Kind::Items, 1, 0}},
        {{0x00}, with(1, 1, 1, 0), sve::ResourceLimit{Kind::IntegerBytes, 1, 0}},
        {{0x82, 0x00, 0x00}, with(64, 4, 3, 8), std::nullopt},
        {{0x83, 0x00, 0x00, 0x00}, with(64, 4, 3, 8), sve::ResourceLimit{Kind::Items, 3, 4}},
        {{0x83}, with(64, 4, 3, 8), sve::ResourceLimit{Kind::Items, 3, 4}},  // before any item
        {{0x84}, with(64, 4, 3, 8), sve::ResourceLimit{Kind::Items, 3, 4}},
        {{0x82, 0x80, 0x81, 0x00}, with(64, 4, 3, 8), sve::ResourceLimit{Kind::Items, 3, 4}},
        {{0xA2}, with(64, 4, 3, 8), sve::ResourceLimit{Kind::Items, 3, 5}},
        {{0x00, 0x00}, with(1, 4, 3, 8), sve::ResourceLimit{Kind::Bytes, 1, 2}},
        {huge_text, with(64, 4, 3, 8), sve::ResourceLimit{Kind::Bytes, 64, 1ULL << 40}},
        {repeat(0xFF, 9, {0xC3, 0x49}), with(64, 4, 3, 9),
         sve::ResourceLimit{Kind::IntegerBytes, 9, 10}},
        {repeat(0x01, 9, {0xC2, 0x49}), with(64, 4, 3, 8),
         sve::ResourceLimit{Kind::IntegerBytes, 8, 9}},
        {{0x19, 0x01, 0x00}, with(64, 4, 3, 1), sve::ResourceLimit{Kind::IntegerBytes, 1, 2}},
    };
    for (const auto& c : cases) {
        auto decoded = decode(c.input, c.limits);
        // A case without an expected error must decode, which pins the largest input each limit
        // still admits.
        if (!c.error) {
            EXPECT_TRUE(decoded);
            continue;
        }
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), *c.error) << structured_value_error_diagnostic(decoded.error());
    }
}

TEST(CborCodec, EncoderChecksTreesBuiltByHand) {
    const StructuredValueLimits depth_one{64, 1, 100, 8};
    StructuredValue::Array inner;
    inner.push_back(StructuredValue::array({}));
    const auto nested = StructuredValue::array(std::move(inner));
    EXPECT_EQ(encode(nested, depth_one).error(), sve::ResourceLimit(Kind::Depth, 1, 2));

    // 0x10000 is the first value too wide for 16 bits, just as 0x1'0000'0000 below is for 32 bits.
    EXPECT_EQ(encode(StructuredValue::floating(0x10000, FloatWidth::Bits16)).error(),
              sve::InvalidFloat(FloatWidth::Bits16, 0x10000));
    EXPECT_EQ(fmt_structured_value_error(sve::InvalidFloat{FloatWidth::Bits16, 0x10000}),
              "invalid Bits16 float raw bits 0x0000000000010000");
    EXPECT_EQ(encode(StructuredValue::floating(0x1'0000'0000, FloatWidth::Bits32)).error(),
              sve::InvalidFloat(FloatWidth::Bits32, 0x1'0000'0000));

    StructuredValue::Map entries;
    entries.push_back({StructuredValue::text("a"), StructuredValue::null()});
    entries.push_back({StructuredValue::text("a"), StructuredValue::null()});
    EXPECT_EQ(encode(StructuredValue::map(std::move(entries))).error(), sve::DuplicateKey(1));

    // Null is a scalar and passes as a key, so the error names entry 1, the array.
    StructuredValue::Map bad_key;
    bad_key.push_back({StructuredValue::null(), StructuredValue::null()});
    bad_key.push_back({StructuredValue::array({}), StructuredValue::null()});
    EXPECT_EQ(encode(StructuredValue::map(std::move(bad_key))).error(), sve::NonScalarKey(1));

    StructuredValue::Map float_key;
    // Raw bits must be checked for floats used as keys as well, not just for values.
    float_key.push_back(
        {StructuredValue::floating(0x10000, FloatWidth::Bits16), StructuredValue{}});
    EXPECT_EQ(encode(StructuredValue::map(std::move(float_key))).error(),
              sve::InvalidFloat(FloatWidth::Bits16, 0x10000));

    StructuredValue::Array three;
    for (int i = 0; i < 3; ++i) {
        three.push_back(StructuredValue::null());
    }
    const auto array = StructuredValue::array(std::move(three));
    // The array and its three nulls make 4 items, and they also encode to 4 bytes (0x83 and three
    // times 0xF6), so a limit of 3 fails either way.
    EXPECT_EQ(encode(array, {64, 4, 3, 8}).error(), sve::ResourceLimit(Kind::Items, 3, 3 + 1));
    EXPECT_EQ(encode(array, {3, 4, 8, 8}).error(), sve::ResourceLimit(Kind::Bytes, 3, 4));
    EXPECT_EQ(encode(integer(false, repeat(0x01, 9)), {64, 4, 8, 8}).error(),
              sve::ResourceLimit(Kind::IntegerBytes, 8, 9));
}

TEST(CborCodec, ChargesTheBudgetAndReportsRefusals) {
    {
        CountingBudget refusing(0);
        const Bytes text = {0x61, 0x61};
        // A refusal by the budget is reported as a byte limit error with the allocation limit
        // passed in, 100, and the total the request would have reached, here the single byte of
        // text.
        EXPECT_EQ(decode_structured_value(text, {}, 100, refusing).error(),
                  sve::ResourceLimit(Kind::Bytes, 100, 1));
    }
    {
        CountingBudget refusing(0);
        EXPECT_EQ(encode_structured_value(StructuredValue::null(), {}, 100, refusing).error(),
                  sve::ResourceLimit(Kind::Bytes, 100, 16));
    }
    {
        // Array of two: 112 for the stack entry, 32 per item; then the two one-byte texts.
        CountingBudget budget;
        const Bytes input = {0x82, 0x61, 0x61, 0x61, 0x62};
        ASSERT_TRUE(decode_structured_value(input, {}, 1000, budget));
        EXPECT_EQ(budget.asked, (std::vector<std::uint64_t>{112, 64, 1, 1}));
        // The four requests add up to 112 + 64 + 1 + 1 = 178, so a limit of 177 fails at the last
        // text. The list is compared before this call because the same budget goes on recording.
        EXPECT_EQ(decode_structured_value(input, {}, 177, budget).error(),
                  sve::ResourceLimit(Kind::Bytes, 177, 178));
    }
    {
        // Map of one: 112, 64 per entry, 64 per entry for the index, 8 per key entered.
        CountingBudget budget;
        const Bytes input = {0xA1, 0x01, 0x02};
        ASSERT_TRUE(decode_structured_value(input, {}, 1000, budget));
        // The order shows the work on an entry: the key's one-byte magnitude, its place in the
        // index, then the value's magnitude.
        EXPECT_EQ(budget.asked, (std::vector<std::uint64_t>{112, 64, 64, 1, 8, 1}));
    }
    {
        // Root 16, head 1, 16 per item, then each item's magnitude copy and head.
        CountingBudget budget;
        StructuredValue::Array items;
        items.push_back(StructuredValue::unsigned_integer(1));
        const auto value = StructuredValue::array(std::move(items));
        ASSERT_TRUE(encode_structured_value(value, {}, 1000, budget));
        EXPECT_EQ(budget.asked, (std::vector<std::uint64_t>{16, 1, 16, 1, 1}));
    }
}

// A map of `keys` (each with the value 0), in the given order.
Bytes map_of(const std::vector<Bytes>& keys) {
    // The count fits into the initial byte up to 23. From 24 on this byte is replaced by 0xB8 and
    // a one-byte count, so 40 keys start with 0xB8 0x28. More than 255 keys would not fit.
    Bytes out = {static_cast<std::uint8_t>(0xA0 | keys.size())};
    if (keys.size() >= 24) {
        out = {0xB8, static_cast<std::uint8_t>(keys.size())};
    }
    for (const auto& key : keys) {
        // Keys are copied as they are, so they must already be complete CBOR items.
        out.insert(out.end(), key.begin(), key.end());
        out.push_back(0x00);
    }
    return out;
}

Bytes text_key(std::string_view text) {
    // The length is put into the initial byte, which holds for texts of up to 23 bytes. "k39"
    // becomes 0x63 and three characters.
    Bytes out = {static_cast<std::uint8_t>(0x60 | text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

TEST(CborCodec, MapKeysAreToldApartInSmallAndLargeMaps) {
    // Keys alike in kind, length and first and last byte, but different.
    const std::vector<Bytes> alike = {text_key("axb"),
                                      text_key("ayb"),
                                      {0x43, 'a', 'x', 'b'},
                                      {0x43, 'a', 'y', 'b'},
                                      {0x1A, 0x01, 0x00, 0x00, 0x02},
                                      {0x1A, 0x01, 0x05, 0x00, 0x02},
                                      {0x39, 0x01, 0x02},
                                      {0x3A, 0x01, 0x00, 0x00, 0x02},
                                      {0xF9, 0x3C, 0x00},
                                      {0xFA, 0x00, 0x00, 0x3C, 0x00},
                                      {0xF4},
                                      {0xF5},
                                      {0xF6},
                                      {0xF7},
                                      {0x00},
                                      {0x20}};
    ASSERT_TRUE(decode(map_of(alike)));
    for (const std::size_t size : {2u, 16u, 17u, 40u}) {
        std::vector<Bytes> keys;
        for (std::size_t i = 0; i < size; ++i) {
            keys.push_back(text_key("k" + std::to_string(i)));
        }
        ASSERT_TRUE(decode(map_of(keys))) << size;
        // An earlier key again, last: found whether keys are compared one by one or hashed.
        for (const std::size_t earlier : {std::size_t{0}, size - 2}) {
            auto duplicated = keys;
            duplicated.back() = keys[earlier];
            EXPECT_EQ(decode(map_of(duplicated)).error(), sve::DuplicateKey(size - 1)) << size;
        }
    }
    // Each kind of key found again in a small map, and refused by the encoder too.
    for (const auto& key : alike) {
        EXPECT_EQ(decode(map_of({text_key("z"), key, key})).error(), sve::DuplicateKey(2));
        auto tree = decode(map_of({key, text_key("z")}));
        ASSERT_TRUE(tree);
        // The decoder refuses duplicates, so the tree is decoded with distinct keys and the
        // repeated one is added in place afterwards as entry 2.
        auto& entries = *tree->get_if<StructuredValue::Map>();
        auto copy = decode(Bytes(key.begin(), key.end()));
        ASSERT_TRUE(copy);
        entries.push_back(StructuredMapEntry{std::move(*copy), StructuredValue::null()});
        EXPECT_EQ(encode(*tree).error(), sve::DuplicateKey(2));
    }
}

TEST(CborCodec, DeepTreesDecodeEncodeAndReleaseWithoutRecursion) {
    // Each 0x81 opens an array of one element, so the input is 10,000 nested arrays around the
    // integer 0. The depth limit equals this exactly, since the scalar inside adds no level.
    constexpr std::size_t kDepth = 10'000;
    Bytes input(kDepth, 0x81);
    input.push_back(0x00);
    const StructuredValueLimits limits{67'108'864, kDepth, 1'000'000, 8};
    CountingBudget budget;
    auto decoded = decode_structured_value(input, limits, kAllocationLimit, budget);
    ASSERT_TRUE(decoded) << fmt_structured_value_error(decoded.error());
    auto encoded = encode_structured_value(*decoded, limits, kAllocationLimit, budget);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, input);
    // Comparison has to cope with the full depth too, and so does the release of the temporary
    // tree.
    EXPECT_TRUE(*decoded == *decode(input, limits));
    drop_structured_value(std::move(*decoded));

    // A failure deep inside releases the open containers the same way.
    input.back() = 0xFF;
    EXPECT_EQ(decode(input, limits).error(), sve::IndefiniteLength(kDepth));

    // Much deeper trees built by hand release too.
    StructuredValue chain = StructuredValue::null();
    for (int i = 0; i < 1'000'000; ++i) {
        StructuredValue::Map entries;
        entries.push_back({StructuredValue::null(), std::move(chain)});
        chain = StructuredValue::map(std::move(entries));
    }
}

// Keys prepared to share one digest of the standard library's string hash, whatever its
// seed, get digests as distinct as any keys (text, byte and integer keys alike), and a map
// of them decodes and encodes about as fast as one of random keys of the same size.
TEST(CborCodec, CraftedCollidingKeysCostNoMoreThanRandomOnes) {
    // 2^13 = 8192 keys of 16 * 13 = 208 bytes in each set, so the two timings differ in the
    // content of the keys and not in their number or length.
    const auto crafted = test_support::colliding_keys(13);
    const auto control = test_support::random_keys(13);
    // The first key is built from the first form of every block and the last from the second form
    // of every block. If their hashes differ, the keys do not collide on this standard library and
    // the rest would prove nothing.
    ASSERT_EQ(std::hash<std::string_view>{}(crafted.front()),
              std::hash<std::string_view>{}(crafted.back()));

    const auto as_bytes = [](const std::string& key) { return Bytes(key.begin(), key.end()); };
    // Equal digests collapse in a set, so its size matches the number of keys only if no two keys
    // share one.
    std::set<std::uint64_t> text_digests;
    std::set<std::uint64_t> byte_digests;
    std::set<std::uint64_t> integer_digests;
    for (const auto& key : crafted) {
        text_digests.insert(structured_key_digest(StructuredValue::text(key)));
        byte_digests.insert(structured_key_digest(StructuredValue::bytes(as_bytes(key))));
        integer_digests.insert(structured_key_digest(integer(true, as_bytes(key))));
    }
    EXPECT_EQ(text_digests.size(), crafted.size());
    EXPECT_EQ(byte_digests.size(), crafted.size());
    EXPECT_EQ(integer_digests.size(), crafted.size());

    // Decoding and re-encoding a map of the keys.
    const auto round_trip_time = [](const std::vector<std::string>& keys) {
        StructuredValue::Map entries;
        for (const auto& key : keys) {
            entries.push_back({StructuredValue::text(key), StructuredValue::null()});
        }
        const auto input = encode(StructuredValue::map(std::move(entries))).value();
        // The clock starts after the input has been built, so the first encoding is not measured.
        const auto start = std::chrono::steady_clock::now();
        const auto decoded = decode(input);
        EXPECT_TRUE(decoded);
        EXPECT_EQ(encode(*decoded), input);
        return std::chrono::steady_clock::now() - start;
    };
    const auto random_time = round_trip_time(control);
    const auto crafted_time = round_trip_time(crafted);
    // Generous: with the standard library's hash the crafted map takes hundreds of times
    // longer.
    EXPECT_LT(crafted_time, 20 * random_time + std::chrono::seconds(2));
}

}  // namespace
}  // namespace quorvelin::value
