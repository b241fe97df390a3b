/*
 * Checks parse_json_value from three sides: the trees it builds, the exact text and position of
 * its errors, and the bytes it reserves. Most tests go through the parse helper, which supplies a
 * budget of its own, and compare either the value or the whole error. The accounting tests call
 * the parser directly with a budget they hold, because they read reserved() while the result lives
 * and again after it is gone. Order matters in many cases: a check that runs earlier in the parser
 * decides which of several possible errors the test must see.
 */
#include "quorvelin/core/json/json_parser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_test_support.hpp"
#include "quorvelin/core/json/json_view.hpp"
#include "value/stdlib_hash_collisions.hpp"

namespace quorvelin::core {
namespace {

constexpr const char* kNotExact =
    "JSON integers must be exactly representable as IEEE-754 binary64 values";
constexpr const char* kNotFinite = "JSON numbers must be finite IEEE-754 values";

using test::roomy;

// The budget is created for this one call and not handed back, so a test that reads reserved() has
// to call parse_json_value with its own.
std::expected<ParsedJson, ValueError> parse(std::string_view text,
                                            const ValueCodecLimits& limits = {}) {
    return parse_json_value(text, limits, roomy());
}

ValueError invalid(std::string message) {
    return value_errors::InvalidJson{std::move(message)};
}

using test::structured_limit;

TEST(JsonParser, BuildsTreesInDocumentOrder) {
    auto parsed = parse(" {\"b\": [1, -2.5, \"x\\u00e9\"], \"a\": {\"t\": true, \"n\": null}} ");
    ASSERT_TRUE(parsed);
    JsonValue::Array items;
    items.push_back(JsonValue::number(1));
    items.push_back(JsonValue::number(-2.5));
    items.push_back(JsonValue::string("x\xc3\xa9"));
    JsonValue::Object inner;
    inner.push_back({"t", JsonValue::boolean(true)});
    inner.push_back({"n", JsonValue::null()});
    JsonValue::Object outer;
    outer.push_back({"b", JsonValue::array(std::move(items))});
    outer.push_back({"a", JsonValue::object(std::move(inner))});
    EXPECT_EQ(parsed->value, JsonValue::object(std::move(outer)));

    // -0.0 compares equal to 0.0, so only the sign bit shows that the minus survived.
    auto negative_zero = parse("-0");
    ASSERT_TRUE(negative_zero);
    EXPECT_TRUE(std::signbit(*negative_zero->value.get_if<double>()));
    // This is -2^53, the edge of the range in which each integer has its own binary64 value.
    EXPECT_EQ(*parse("-9007199254740992")->value.get_if<double>(), -9007199254740992.0);
    // The two escapes form one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
    // takes four bytes in UTF-8.
    EXPECT_EQ(*parse("\"\\ud83d\\ude00\"")->value.get_if<std::string>(), "\xf0\x9f\x98\x80");
}

TEST(JsonParser, ReportsReaderErrorsWithPositions) {
    // Columns count bytes from 1, and a newline starts again at 0. Input that ends too early is
    // reported at the last byte read, so empty text gives column 0 and three spaces give column 3.
    // Other errors mostly point at the byte that cannot continue: in "[1,]" that is the bracket at
    // column 4. A bad UTF-8 byte in a string is reported at the closing quote instead, column 3
    // for a bad byte at column 2.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 2"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"[1,x]", "expected value at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1.5e99999999999", "number out of range at line 1 column 15"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.text);
        // The ASSERT must come first, since error() may not be called on a result that holds a
        // value.
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), invalid(c.message)) << c.text;
        // The stored message has no prefix; fmt_value_error adds it, so both forms are compared.
        EXPECT_EQ(fmt_value_error(parsed.error()),
                  std::string("invalid canonical JSON: ") + c.message);
    }
    // An exponent too small for binary64 gives zero, while one too large is an error in the table
    // above.
    EXPECT_EQ(*parse("1e-99999999999")->value.get_if<double>(), 0.0);
}

// Integers are checked before the syntax is. "[9007199254740993" also lacks its bracket, yet the
// error must be about the number, not about the end of the text.
TEST(JsonParser, PrescansIntegersBeforeSyntax) {
    // 9007199254740993 is 2^53 + 1, and above 2^53 doubles are two apart, so it has no exact
    // value. Being a power of two is not enough either: 2^64 is a double, but its shortest decimal
    // form is 18446744073709552000, not the digits given. One followed by 400 zeros lies beyond
    // the largest double and so counts as not finite.
    const struct {
        std::string text;
        const char* message;
    } refused[] = {
        {"9007199254740993", kNotExact},
        {"[9007199254740993", kNotExact},
        {"[1, -9007199254740993}", kNotExact},
        {"18446744073709551616", kNotExact},
        {"-9223372036854775808", kNotExact},  // its shortest form is 9223372036854776000
        {"-Infinity", kNotFinite},
        {"[-NaN]", kNotFinite},
        {"1" + std::string(400, '0'), kNotFinite},
        // Past the pre-scan (its token is not UTF-8), the builder still refuses it.
        {"[9007199254740993\xff]", kNotExact},
    };
    for (const auto& c : refused) {
        auto parsed = parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), invalid(c.message)) << c.text;
    }
    // These must pass the integer check. One followed by 23 zeros is not exactly a double, but it
    // is the shortest form of the nearest one. Digits inside a string are text and are not checked
    // as numbers.
    for (const std::string& text :
         std::vector<std::string>{"9007199254740992", "1" + std::string(23, '0'),
                                  "[\"9007199254740993\"]", "-0", "00000", "2.5e300"}) {
        auto parsed = parse(text);
        // The leading zeros pass the integer check and are then refused by the syntax, at the
        // second digit.
        if (text == "00000") {
            EXPECT_EQ(parsed.error(), invalid("invalid number at line 1 column 2"));
        } else {
            // The message is built only when the expectation fails, so error() is not called on a
            // successful result.
            EXPECT_TRUE(parsed) << text << ": " << fmt_value_error(parsed.error());
        }
    }
    EXPECT_EQ(*parse("1" + std::string(23, '0'))->value.get_if<double>(), 1e23);
}

TEST(JsonParser, EnforcesNestingDepthItemsAndUniqueNames) {
    // 127 open brackets are the most the parser takes with default limits; the 128th fails at its
    // own column, before the rest is read.
    EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
    EXPECT_EQ(parse(std::string(128, '[') + std::string(128, ']')).error(),
              invalid("recursion limit exceeded at line 1 column 128"));

    // Only containers add depth. The 1 in "[[1]]" is not a third level, but the empty object
    // inside two others is. The arguments of structured_limit are the limit and the amount that
    // broke it.
    ValueCodecLimits shallow;
    shallow.max_structured_depth = 2;
    EXPECT_TRUE(parse("[[1]]", shallow));
    EXPECT_EQ(parse("[[[1]]]", shallow).error(), structured_limit(2, 3));
    EXPECT_EQ(parse("{\"a\":{\"b\":{}}}", shallow).error(), structured_limit(2, 3));

    // A container counts as one item, an element as one, and a member as two, its name and its
    // value. So "{\"a\":1}" is exactly 3, and the second member is stopped as soon as the count
    // reaches 4.
    ValueCodecLimits few;
    few.max_structured_items = 3;
    EXPECT_TRUE(parse("[1,2]", few));
    EXPECT_TRUE(parse("{\"a\":1}", few));
    EXPECT_EQ(parse("[1,2,3]", few).error(), structured_limit(3, 4));
    EXPECT_EQ(parse("{\"a\":1,\"b\":2}", few).error(), structured_limit(3, 4));

    EXPECT_EQ(parse("{\"a\":1,\"\\u0061\":2}").error(), invalid("duplicate JSON object property"));
    EXPECT_TRUE(parse("{\"a\":{\"a\":1},\"b\":{\"a\":1}}"));
    // The text ends in a comma after twenty members, so each check below appends one last member.
    // The repeated "m3" is far from its first use, which a comparison of neighbours would miss.
    std::string wide = "{";
    for (int i = 0; i < 20; ++i) {
        wide += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    EXPECT_TRUE(parse(wide + "\"m20\":0}"));
    EXPECT_EQ(parse(wide + "\"m3\":0}").error(), invalid("duplicate JSON object property"));

    ValueCodecLimits tiny;
    tiny.max_expanded_payload_bytes = 3;
    // The size compared is that of the input text, 5 bytes for "[1,2]".
    EXPECT_EQ(parse("[1,2]", tiny).error(),
              ValueError(value_errors::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes, 3, 5}));
}

TEST(JsonParser, ReservesEveryByteItKeeps) {
    // A value costs 32 bytes and a string its length on top. The name set costs 17 bytes a slot,
    // with a power of two slots and at least two per member: one member takes 2, and three members
    // need 6, rounded up to 8. The object with one member thus comes to 227 bytes, the one with
    // three to 651.
    const struct {
        const char* text;
        std::uint64_t bytes;
    } cases[] = {
        {"1", 32},
        {"\"abc\"", 32 + 3},
        {"[1]", 32 + 32 + 32},
        // object 32, name 56 + 16 + 1, value 32, member 56, name set 17 * 2.
        {"{\"a\":1}", 32 + 56 + 16 + 1 + 32 + 56 + 34},
        {"{\"a\":1,\"b\":2,\"c\":3}", 32 + 3 * (56 + 16 + 1 + 32 + 56) + 17 * 8},
    };
    for (const auto& c : cases) {
        auto budget = roomy();
        {
            auto parsed = parse_json_value(c.text, {}, budget);
            ASSERT_TRUE(parsed);
            EXPECT_EQ(budget->reserved(), c.bytes) << c.text;
        }
        EXPECT_EQ(budget->reserved(), 0u);
    }

    // With nothing left in the budget, even empty or broken text fails on the first 32 bytes, so
    // that reservation comes before any syntax error. The variable all has to stay alive during
    // the loop to keep the budget full.
    auto full = new_request_budget(100);
    auto all = try_reserve_request_budget(full, 100).value();
    for (const char* text : {"1", "", "[", "{\"a\":1}"}) {
        EXPECT_EQ(parse_json_value(text, {}, full).error(), structured_limit(100, 32)) << text;
    }
    all.reset();

    // The second number in the error is the size of the refused request, here the 50 text bytes,
    // not the total that would have been reached. What was reserved before the refusal is
    // returned.
    auto small = new_request_budget(100);
    EXPECT_EQ(parse_json_value("[\"" + std::string(50, 'x') + "\"]", {}, small).error(),
              structured_limit(100, 50));
    EXPECT_EQ(small->reserved(), 0u);

    // The object's 32 bytes pass under the cap of 40; the first charge of 56 for its member does
    // not.
    ValueCodecLimits capped;
    capped.max_reservation_bytes = 40;
    EXPECT_EQ(parse("{\"a\":1}", capped).error(), structured_limit(40, 56));
}

// Member names prepared to share one digest of the standard library's string hash,
// whatever its seed, are parsed and validated about as fast as random names of the same
// size.
// The parser takes budget ahead in large steps while the budget has plenty of room: under
// any limit it must still succeed exactly when everything it keeps fits, and then hold
// exactly that much.
TEST(JsonParser, ChargingAheadRefusesOnlyWhatDoesNotFit) {
    std::string document = "{\"items\":[";
    for (int i = 0; i < 400; ++i) {
        document += (i == 0 ? "" : ",") + std::string("{\"id\":") + std::to_string(i) +
                    ",\"name\":\"item number " + std::to_string(i) + "\",\"tags\":[1,2,3]}";
    }
    document += "]}";
    auto roomy = new_request_budget(1ULL << 30);
    const auto whole = parse_json_value(document, {}, roomy);
    ASSERT_TRUE(whole);
    // This is read while the parsed value is alive, so it is the exact amount that the document
    // keeps.
    const std::uint64_t kept = roomy->reserved();
    ASSERT_GT(kept, 16'000u);

    std::vector<std::uint64_t> limits;
    // Steps of 211 spread the limits from almost nothing to three times the need.
    for (std::uint64_t limit = 1; limit < 3 * kept; limit += 211) {
        limits.push_back(limit);
    }
    // The outcome must change exactly at kept: kept - 1 fails and kept succeeds. The limits near
    // its half and its double get the same close look.
    for (const std::uint64_t around : {kept, 2 * kept, kept / 2}) {
        for (std::uint64_t limit = around - 3; limit <= around + 3; ++limit) {
            limits.push_back(limit);
        }
    }
    for (const std::uint64_t limit : limits) {
        SCOPED_TRACE(limit);
        auto budget = new_request_budget(limit);
        const auto parsed = parse_json_value(document, {}, budget);
        ASSERT_EQ(parsed.has_value(), limit >= kept);
        if (parsed) {
            // Budget taken ahead but not used must have been returned by now.
            EXPECT_EQ(budget->reserved(), kept);
        } else {
            // Only the kind and the limit are checked, not the size of the request that was
            // refused.
            const auto* refused = parsed.error().get_if<value_errors::ResourceLimit>();
            ASSERT_NE(refused, nullptr) << fmt_value_error(parsed.error());
            EXPECT_EQ(refused->resource, ValueLimitKind::StructuredValue);
            EXPECT_EQ(refused->limit, limit);
            // The failed result is still in scope here, so the error itself must hold no budget.
            EXPECT_EQ(budget->reserved(), 0u);
        }
    }
}

TEST(JsonParser, CraftedCollidingNamesCostNoMoreThanRandomOnes) {
    // Returns the time for parsing plus validating; building the text happens before the clock
    // starts. The checks inside are EXPECT because ASSERT needs a function that returns void.
    const auto check_time = [](const std::vector<std::string>& names) {
        std::string text = "{";
        for (const auto& name : names) {
            text += test_support::json_quoted(name) + ":0,";
        }
        // Turns the last comma into the closing brace. The list must not be empty, or this would
        // overwrite the opening brace.
        text.back() = '}';
        const auto start = std::chrono::steady_clock::now();
        auto budget = roomy();
        const auto parsed = parse_json_value(text, {}, budget);
        EXPECT_TRUE(parsed);
        EXPECT_EQ(parsed->value.get_if<JsonValue::Object>()->size(), names.size());
        EXPECT_TRUE(validate_json_value(parsed->value, {}, budget));
        return std::chrono::steady_clock::now() - start;
    };
    const auto crafted = test_support::colliding_keys(13);
    // The comparison means something only if the crafted names really collide in the standard
    // hash, so this is checked first.
    ASSERT_EQ(std::hash<std::string_view>{}(crafted.front()),
              std::hash<std::string_view>{}(crafted.back()));
    const auto random_time = check_time(test_support::random_keys(13));
    const auto crafted_time = check_time(crafted);
    // Generous: with the standard library's hash the crafted object takes hundreds of
    // times longer.
    EXPECT_LT(crafted_time, 20 * random_time + std::chrono::seconds(2));
}

}  // namespace
}  // namespace quorvelin::core
