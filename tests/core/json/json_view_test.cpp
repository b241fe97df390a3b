/*
 * Checks the conversions between JsonValue and StructuredValue in both directions, the validator
 * for JSON trees, and one round trip through CBOR bytes. Input trees come from parse_tree or are
 * built by hand where the parser would refuse them. Converting back has three outcomes: a view, no
 * view because JSON cannot hold the value, or an error. Conversions record what they charge in the
 * ConversionBudget passed to them, so the accounting tests read reserved() and then clear its
 * reservations.
 */
#include "quorvelin/core/json/json_view.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/core_test_support.hpp"
#include "quorvelin/core/budget/codec_allocation_budget.hpp"
#include "quorvelin/core/json/canonical_json.hpp"
#include "quorvelin/core/json/json_parser.hpp"
#include "quorvelin/value/cbor_codec.hpp"

namespace quorvelin::core {
namespace {

using value::StructuredValue;
using Bytes = std::vector<std::uint8_t>;

// Starts with default limits and an empty list of reservations, so whatever is reserved later
// comes from the calls under test.
ConversionBudget conversion(std::uint64_t limit = 1 << 30) {
    return ConversionBudget{new_request_budget(limit), ValueCodecLimits{}, {}};
}

using test::structured_limit;

// The tree is moved out and its parse budget is dropped, so input trees never show up in the
// budget a test measures.
JsonValue parse_tree(std::string_view text) {
    auto parsed = parse_json_value(text, {}, new_request_budget(1 << 30));
    EXPECT_TRUE(parsed) << text;
    return std::move(parsed->value);
}

// An empty optional means that the value has no JSON form. A conversion error also ends up empty,
// but it fails the test first, so EXPECT_FALSE(view(...)) proves a successful conversion without a
// view.
std::optional<JsonValue> view(const StructuredValue& value, std::uint64_t depth = 128) {
    auto budget = conversion();
    auto result = structured_value_to_json_view(value, depth, budget);
    EXPECT_TRUE(result) << fmt_value_error(result.error());
    return result ? std::move(*result) : std::nullopt;
}

// The magnitude is big-endian and the sign stands apart from it: {0x01, followed by eight zeros}
// is 2^64, or -2^64 when negative is true.
StructuredValue integer(bool negative, Bytes magnitude) {
    return StructuredValue::integer(value::StructuredInteger{negative, std::move(magnitude)});
}

TEST(JsonView, SealsAndOpensThroughCbor) {
    auto budget = conversion();
    const auto json = parse_tree("[1]");
    ASSERT_TRUE(validate_json_value(json, budget.limits, budget.budget));
    auto structured = json_view_to_structured_value(json, 128, 1'000'000, budget);
    ASSERT_TRUE(structured);
    // Declared before the allocation budget that uses it, so it is destroyed after it.
    std::vector<RequestBudgetReservation> reservations;
    CodecAllocationBudget allocation(budget.budget, budget.limits.max_reservation_bytes,
                                     reservations);
    const auto limits = structured_value_limits(budget.limits);
    auto cbor = value::encode_structured_value(*structured, limits, limits.bytes, allocation);
    ASSERT_TRUE(cbor);
    // 0x81 opens an array of one element and 0xFB a 64-bit float; 0x3FF0000000000000 is 1.0. JSON
    // numbers are thus sealed as floats, even when they are whole.
    EXPECT_EQ(*cbor, (Bytes{0x81, 0xFB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    auto decoded = value::decode_structured_value(*cbor, limits, limits.bytes, allocation);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(view(*decoded), parse_tree("[1]"));

    // -0 keeps its sign bit; member order is kept (the writer sorts later).
    const auto object = parse_tree("{\"b\":-0,\"a\":\"x\"}");
    // The expected map lists "b" before "a", as the text does; a conversion that sorted the
    // members would fail here.
    auto map = json_view_to_structured_value(object, 128, 1'000'000, budget).value();
    StructuredValue::Map entries;
    entries.push_back({StructuredValue::text("b"),
                       StructuredValue::floating(0x8000000000000000, value::FloatWidth::Bits64)});
    entries.push_back({StructuredValue::text("a"), StructuredValue::text("x")});
    EXPECT_EQ(map, StructuredValue::map(std::move(entries)));
    auto back = view(map).value();
    EXPECT_TRUE(std::signbit(*(*back.get_if<JsonValue::Object>())[0].value.get_if<double>()));
    // Only the canonical writer sorts the names, and it drops the sign of negative zero.
    EXPECT_EQ(encode_canonical_json(back, {}, budget.budget)->text, "{\"a\":\"x\",\"b\":0}");
}

TEST(JsonView, IntegersHaveAViewOnlyWhenExact) {
    const auto two_53 = std::ldexp(1.0, 53);
    // Here a number has to be exact in binary64, whatever its shortest decimal form, so 2^64 has a
    // view although the parser refuses its digits. Past 2^53 only every second integer fits: 2^53
    // + 1 has no view, 2^53 + 2 has one. Size matters as well: 0x80 and 127 zero bytes make
    // 2^1023, which fits, while 0x01 and 128 zero bytes make 2^1024, which is too large although a
    // single bit is set.
    const struct {
        StructuredValue value;
        std::optional<double> number;
    } cases[] = {
        {StructuredValue::unsigned_integer(0), 0.0},
        {StructuredValue::signed_integer(-1), -1.0},
        {StructuredValue::unsigned_integer((1ULL << 53) + 1), std::nullopt},
        {StructuredValue::unsigned_integer((1ULL << 53) + 2), two_53 + 2},
        {StructuredValue::signed_integer(-(1LL << 53) - 2), -(two_53 + 2)},
        {integer(false, {0x01, 0, 0, 0, 0, 0, 0, 0, 0}), 18446744073709551616.0},
        {integer(true, {0x01, 0, 0, 0, 0, 0, 0, 0, 0}), -18446744073709551616.0},
        {integer(false, {0x01, 0, 0, 0, 0, 0, 0, 0, 1}), std::nullopt},
        {integer(false, Bytes(128, 0xFF)), std::nullopt},  // 1024 bits, not exact
        {integer(false,
                 [] {
                     Bytes b(128, 0);
                     b[0] = 0x80;
                     return b;
                 }()),
         std::ldexp(1.0, 1023)},
        {integer(false,
                 [] {
                     Bytes b(129, 0);
                     b[0] = 0x01;
                     return b;
                 }()),
         std::nullopt},  // 1025 bits
    };
    for (const auto& c : cases) {
        auto budget = conversion();
        auto result = structured_value_to_json_view(c.value, 128, budget);
        // An integer that is not exact is no error: the call succeeds and returns an empty
        // optional.
        ASSERT_TRUE(result);
        ASSERT_EQ(result->has_value(), c.number.has_value());
        if (c.number) {
            EXPECT_EQ(*(*result)->get_if<double>(), *c.number);
        }
    }
}

TEST(JsonView, FloatsWidenAndMustBeFinite) {
    using value::FloatWidth;
    // 0x0001 is the smallest 16-bit subnormal, 2^-24, and 0x8001 its negative. Widening is exact,
    // so == is the right comparison.
    EXPECT_EQ(*view(StructuredValue::floating(0x8001, FloatWidth::Bits16))->get_if<double>(),
              -std::ldexp(1.0, -24));
    EXPECT_EQ(*view(StructuredValue::floating(0x0001, FloatWidth::Bits16))->get_if<double>(),
              std::ldexp(1.0, -24));
    EXPECT_EQ(*view(StructuredValue::floating(0x3FC00000, FloatWidth::Bits32))->get_if<double>(),
              1.5);
    // The bits do not fit the stated width, as 0x10000 needs 17 bits. Such a value has no view,
    // but it is not an error.
    EXPECT_FALSE(view(StructuredValue::floating(0x10000, FloatWidth::Bits16)));
    EXPECT_FALSE(view(StructuredValue::floating(0x1'0000'0000, FloatWidth::Bits32)));
    // An infinity, a NaN and a negative infinity, one for each width. Unlike the values without a
    // view, they make the conversion fail.
    for (const auto& bad : {StructuredValue::floating(0x7C00, FloatWidth::Bits16),
                            StructuredValue::floating(0x7FC00000, FloatWidth::Bits32),
                            StructuredValue::floating(0xFFF0000000000000, FloatWidth::Bits64)}) {
        auto budget = conversion();
        EXPECT_EQ(
            structured_value_to_json_view(bad, 128, budget).error(),
            ValueError(value_errors::InvalidJson{"JSON numbers must be finite IEEE-754 values"}));
    }
}

// One byte string two arrays down is enough to deny the whole value a view; the conversion does
// not drop or replace the part that JSON cannot hold.
TEST(JsonView, UnrepresentableValuesAnywhereHaveNoView) {
    StructuredValue::Array nested;
    nested.push_back(StructuredValue::null());
    StructuredValue::Array inner;
    inner.push_back(StructuredValue::bytes({1}));
    nested.push_back(StructuredValue::array(std::move(inner)));
    EXPECT_FALSE(view(StructuredValue::array(std::move(nested))));
    EXPECT_FALSE(view(StructuredValue::undefined()));

    // JSON names are text, so a map with an integer key has no view, while an empty map becomes an
    // empty object.
    StructuredValue::Map integer_key;
    integer_key.push_back({StructuredValue::unsigned_integer(1), StructuredValue::null()});
    EXPECT_FALSE(view(StructuredValue::map(std::move(integer_key))));
    EXPECT_EQ(view(StructuredValue::map({})), JsonValue::object({}));

    StructuredValue::Map ordered;
    ordered.push_back({StructuredValue::text("b"), StructuredValue::boolean(true)});
    ordered.push_back({StructuredValue::text("a"), StructuredValue::null()});
    EXPECT_EQ(view(StructuredValue::map(std::move(ordered))),
              parse_tree("{\"b\":true,\"a\":null}"));
}

TEST(JsonView, EnforcesDepthItemsAndUniqueNames) {
    auto budget = conversion();
    ValueCodecLimits shallow;
    shallow.max_structured_depth = 1;
    // The limits come from the second argument here, not from those stored in the conversion
    // budget. A scalar adds no depth, so "[1]" is one level.
    EXPECT_TRUE(validate_json_value(parse_tree("[1]"), shallow, budget.budget));
    EXPECT_EQ(validate_json_value(parse_tree("[[1]]"), shallow, budget.budget).error(),
              structured_limit(1, 2));
    EXPECT_TRUE(json_view_to_structured_value(parse_tree("[1]"), 1, 10, budget));
    EXPECT_EQ(json_view_to_structured_value(parse_tree("[[1]]"), 1, 10, budget).error(),
              structured_limit(1, 2));
    // With a depth of 0 even an empty array is one level too many.
    EXPECT_EQ(structured_value_to_json_view(StructuredValue::array({}), 0, budget).error(),
              structured_limit(0, 1));

    ValueCodecLimits few;
    few.max_structured_items = 3;
    EXPECT_TRUE(validate_json_value(parse_tree("{\"a\":1}"), few, budget.budget));
    // The validator counts all children of a container at once: 1 for the object plus 2 for each
    // of two members gives 5, where the parser stops at 4. In the nested array below, the outer
    // level makes 3 and the two inner elements bring it to 5.
    EXPECT_EQ(validate_json_value(parse_tree("{\"a\":1,\"b\":2}"), few, budget.budget).error(),
              structured_limit(3, 5));
    EXPECT_EQ(validate_json_value(parse_tree("[1,[2,3]]"), few, budget.budget).error(),
              structured_limit(3, 5));
    EXPECT_EQ(json_view_to_structured_value(parse_tree("[1,2,3]"), 128, 3, budget).error(),
              structured_limit(3, 4));

    // Built by hand, since the parser refuses a repeated name and has no way to produce NaN. The
    // validator reports duplicates in words of its own, different from the parser's.
    JsonValue::Object twice;
    twice.push_back({"a", JsonValue::null()});
    twice.push_back({"a", JsonValue::null()});
    const auto duplicate = JsonValue::object(std::move(twice));
    EXPECT_EQ(validate_json_value(duplicate, {}, budget.budget).error(),
              ValueError(value_errors::InvalidJson{"JSON object property names must be unique"}));
    JsonValue::Array nan;
    nan.push_back(JsonValue::number(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(validate_json_value(JsonValue::array(std::move(nan)), {}, budget.budget).error(),
              ValueError(value_errors::InvalidJson{"JSON numbers must be finite IEEE-754 values"}));
    // Clears what the conversions above recorded, so any bytes still reserved could only come from
    // validation.
    budget.reservations.clear();  // validation itself keeps nothing
    EXPECT_EQ(budget.budget->reserved(), 0u);

    // The name set of a two-member object is 17 * 4 bytes, reserved while it lives.
    auto full = new_request_budget(60);
    EXPECT_EQ(validate_json_value(parse_tree("{\"a\":1,\"b\":2}"), {}, full).error(),
              structured_limit(60, 68));
}

TEST(JsonView, ChargesThroughTheReservationService) {
    // The limit of 1000 leaves room for both directions, whose charges add up in the same budget.
    auto budget = conversion(1000);
    auto structured =
        json_view_to_structured_value(parse_tree("{\"ab\":[\"xyz\"]}"), 128, 100, budget);
    ASSERT_TRUE(structured);
    // map 64, key 2, array 32, text 3.
    EXPECT_EQ(budget.budget->reserved(), 64u + 2 + 32 + 3);
    auto opened = structured_value_to_json_view(*structured, 128, budget);
    // The way back costs 93 bytes against 101, as an object member is charged 8 less than a map
    // entry. Both together are 194, or 2 * 101 - 8.
    ASSERT_TRUE(opened);
    // object 56, name 2, array 32, string 3.
    EXPECT_EQ(budget.budget->reserved(), 2 * (64u + 2 + 32 + 3) - 8);
    // Both converted trees are still alive; the charge belongs to the list of reservations, not to
    // the values.
    budget.reservations.clear();
    EXPECT_EQ(budget.budget->reserved(), 0u);

    auto small = conversion(10);
    EXPECT_EQ(json_view_to_structured_value(parse_tree("[1]"), 128, 100, small).error(),
              structured_limit(10, 32));
    // Nine bytes would fit the budget of 10, so the cap of 8 is what refuses them, and the error
    // names the cap.
    small.limits.max_reservation_bytes = 8;
    EXPECT_EQ(structured_value_to_json_view(StructuredValue::text("123456789"), 128, small).error(),
              structured_limit(8, 9));
}

// The tree is wrapped from the inside out, because the parser stops far below this depth.
// Validation, both conversions, the comparison and the destructors all have to cope with 50,000
// levels; one stack frame or more per level could exhaust the stack.
TEST(JsonView, ConvertsDeepTreesWithoutRecursion) {
    constexpr int kDepth = 50'000;
    auto value = JsonValue::null();
    for (int i = 0; i < kDepth; ++i) {
        JsonValue::Array items;
        items.push_back(std::move(value));
        value = JsonValue::array(std::move(items));
    }
    auto budget = conversion();
    ValueCodecLimits limits;
    limits.max_structured_depth = kDepth;
    ASSERT_TRUE(validate_json_value(value, limits, budget.budget));
    auto structured = json_view_to_structured_value(value, kDepth, 1'000'000, budget);
    ASSERT_TRUE(structured);
    auto back = structured_value_to_json_view(*structured, kDepth, budget);
    // Two checks are needed: the first for an error, the second for a value without a view.
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, value);
}

}  // namespace
}  // namespace quorvelin::core
