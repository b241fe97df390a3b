/*
 * Checks the writer of canonical JSON: number forms, string escapes, the order of members, depth
 * and size limits, and the budget it charges. Many tests parse a text and write it again, and
 * others build the tree by hand to reach values or depths that a text would not give as directly.
 * Number tests compare bit patterns, so a value that is off by one unit in the last place is
 * noticed. The budget tests compare the writer with a plain model that reserves each write
 * separately. Random inputs come from fixed seeds and repeat from run to run.
 */
#include "quorvelin/core/json/canonical_json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "core/core_test_support.hpp"
#include "quorvelin/core/json/json_parser.hpp"

namespace quorvelin::core {
namespace {

using test::roomy;

// Parses and writes the text under the same limits and the same budget. A failure is recorded and
// gives an empty string, because the ASSERT macros cannot be used in a function that returns a
// value.
std::string canonical(std::string_view text, const ValueCodecLimits& limits = {}) {
    auto budget = roomy();
    auto parsed = parse_json_value(text, limits, budget);
    EXPECT_TRUE(parsed) << text << ": " << fmt_value_error(parsed.error());
    if (!parsed) {
        return {};
    }
    auto encoded = encode_canonical_json(parsed->value, limits, budget);
    EXPECT_TRUE(encoded) << fmt_value_error(encoded.error());
    return encoded ? encoded->text : std::string();
}

// Opened as binary so that line ends are not translated. A file that cannot be opened gives an
// empty string, which the caller has to check for.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

TEST(CanonicalJson, MatchesTheReferenceDocuments) {
    for (const char* name : {"arrays", "french", "structures", "unicode"}) {
        // The directory macro has to be a string literal, since it is joined with the next literal
        // at compile time.
        const std::string dir = QUORVELIN_TEST_DATA_DIR "/rfc8785/";
        const auto input = read_file(dir + "input/" + name + ".json");
        const auto output = read_file(dir + "output/" + name + ".json");
        ASSERT_FALSE(input.empty()) << name;
        // The comparison is exact, so even a line break at the end of an output file would count
        // as a difference.
        EXPECT_EQ(canonical(input), output) << name;
    }
}

TEST(CanonicalJson, WritesNumbersInTheirEcmascriptForm) {
    // Plain digits are used below 1e21, so 123e18 is written out while 1e21 keeps its exponent.
    // 1e-400 is too small for a double and becomes 0. The 23-digit number with e-2 is rounded to
    // the 17 digits that identify its double and is then padded with zeros. In strings, the slash,
    // U+007F and the accented letter come out unescaped.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"[1,2]", "[1,2]"},
        {"1.0", "1"},
        {"1e0", "1"},
        {"10e-1", "1"},
        {"1e21", "1e+21"},
        {"123e18", "123000000000000000000"},
        {"1e-7", "1e-7"},
        {"0.000001", "0.000001"},
        {"-0", "0"},
        {"-0.0", "0"},
        {"1E+2", "100"},
        {"0.1", "0.1"},
        {"1e-400", "0"},
        {"12345678901234567890123e-2", "123456789012345680000"},
        {"[true,false,null]", "[true,false,null]"},
        {"\"\\u0000\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\\u007f\\u00e9\"",
         "\"\\u0000\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\x7f\xc3\xa9\""},
        {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
        {"{\"aa\":1,\"a\":2}", "{\"a\":2,\"aa\":1}"},
        // U+1F600 (first unit D83D) sorts before U+FF21.
        {"{\"\\uff21\":1,\"\\ud83d\\ude00\":2}", "{\"\xf0\x9f\x98\x80\":2,\"\xef\xbc\xa1\":1}"},
        {" [ [ ] , { } ] ", "[[],{}]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical(c.text), c.expected) << c.text;
    }
}

// Text runs between escapes of every length up to past the widest short copy, at every
// offset in the output, come out whole.
TEST(CanonicalJson, WritesTextRunsOfEveryLengthWhole) {
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string run;
        for (std::size_t i = 0; i < length; ++i) {
            // The letters start again after z, so a run of 28 ends in "ab"; none of them needs an
            // escape.
            run += static_cast<char>('a' + i % 26);
        }
        // Places the run before, between and after two characters that must be escaped, so each
        // copy stops at another kind of boundary.
        const std::string text = run + "\t" + run + "\"" + run;
        JsonValue::Object members;
        // The run is also part of the member name. The name's run starts at offset 3 and the first
        // run of the text at length + 7, so the positions shift as the length grows.
        members.push_back({run + "k", JsonValue::string(text)});
        auto value = JsonValue::array({});
        value.get_if<JsonValue::Array>()->push_back(JsonValue::object(std::move(members)));
        value.get_if<JsonValue::Array>()->push_back(JsonValue::string(run));
        const std::string expected =
            "[{\"" + run + "k\":\"" + run + "\\t" + run + "\\\"" + run + "\"},\"" + run + "\"]";
        // An empty limits argument means the default limits.
        auto encoded = encode_canonical_json(value, {}, roomy());
        ASSERT_TRUE(encoded) << length;
        EXPECT_EQ(encoded->text, expected) << length;
    }
}

TEST(CanonicalJson, FormatsEveryNumberRangeLikeEcmascript) {
    // The inputs are bit patterns, so the test does not depend on how decimal literals are
    // rounded. Neighbouring patterns pin the places where the form changes: ...ef4f is still
    // written as 999999999999999900000 and ...ef50 as 1e+21. The last pattern is exactly
    // 1424953923781206.25, halfway between two equally short forms, and the one with the even
    // digit is expected.
    const struct {
        std::uint64_t bits;
        const char* expected;
    } cases[] = {
        {0x0000000000000000, "0"},
        {0x8000000000000000, "0"},
        {0x0000000000000001, "5e-324"},
        {0x8000000000000001, "-5e-324"},
        {0x7fefffffffffffff, "1.7976931348623157e+308"},
        {0xffefffffffffffff, "-1.7976931348623157e+308"},
        {0x4340000000000000, "9007199254740992"},
        {0xc340000000000000, "-9007199254740992"},
        {0x4430000000000000, "295147905179352830000"},
        {0x44b52d02c7e14af5, "9.999999999999997e+22"},
        {0x44b52d02c7e14af6, "1e+23"},
        {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
        {0x444b1ae4d6e2ef4e, "999999999999999700000"},
        {0x444b1ae4d6e2ef4f, "999999999999999900000"},
        {0x444b1ae4d6e2ef50, "1e+21"},
        {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
        {0x3eb0c6f7a0b5ed8d, "0.000001"},
        {0x41b3de4355555553, "333333333.3333332"},
        {0x41b3de4355555554, "333333333.33333325"},
        {0x41b3de4355555555, "333333333.3333333"},
        {0x41b3de4355555556, "333333333.3333334"},
        {0x41b3de4355555557, "333333333.33333343"},
        {0xbecbf647612f3696, "-0.0000033333333333333333"},
        {0x43143ff3c1cb0959, "1424953923781206.2"},
    };
    auto budget = roomy();
    for (const auto& c : cases) {
        auto value = JsonValue::number(std::bit_cast<double>(c.bits));
        auto encoded = encode_canonical_json(value, {}, budget);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(encoded->text, c.expected) << std::hex << c.bits;
    }
}

// Values of magnitude 2^53 to 2^64 are written as their shortest digits padded with zeros
// (1.2345678901234566e17 as 123456789012345660): text that reads as a 64-bit integer the
// value does not equal, yet must read back as that value.
TEST(CanonicalJson, ReadsBackEveryLargeIntegralValueItWrites) {
    constexpr double TWO_53 = 9007199254740992.0;
    constexpr double TWO_63 = 9223372036854775808.0;
    constexpr double TWO_64 = 18446744073709551616.0;
    // The powers of two are joined by the doubles next to them, because the spacing of doubles
    // changes at each power. The one after 2^53, for example, is 2^53 + 2.
    std::vector<double> values = {
        TWO_53, std::nextafter(TWO_53, TWO_64), std::nextafter(TWO_63, 0.0),
        TWO_63, std::nextafter(TWO_63, TWO_64), std::nextafter(TWO_64, 0.0),
        TWO_64, 1.2345678901234566e17};
    // The bound is taken before the loop, since the vector grows inside it and comparing with its
    // current size would not end. Eight values become sixteen.
    for (std::size_t i = 0, edges = values.size(); i < edges; ++i) {
        values.push_back(-values[i]);
    }
    // Marks where the chosen values stop: those before it are also checked one by one, and the
    // random ones only as part of the array.
    const std::size_t edges = values.size();
    // The remainder operator is used in place of a library distribution, whose results may differ
    // between implementations; the engine itself is fixed by the standard.
    std::mt19937_64 random(14);
    for (int i = 0; i < 100'000; ++i) {
        // Uniform over the binary64 values in [2^53, 2^64): exponent 53..63, any fraction.
        const std::uint64_t exponent = 1023 + 53 + random() % 11;
        const std::uint64_t sign = random() & 1;
        // Puts the sign in bit 63, the biased exponent in bits 52 to 62 and 52 random bits in the
        // fraction. An exponent field of 1076 with a fraction of zero is 2^53, the smallest
        // magnitude made here.
        values.push_back(std::bit_cast<double>((sign << 63) | (exponent << 52) |
                                               (random() & ((std::uint64_t{1} << 52) - 1))));
    }

    auto budget = roomy();
    // The reservation ends with the temporary result, so the many calls do not add up in the
    // shared budget.
    const auto written = [&budget](JsonValue value) {
        return encode_canonical_json(value, {}, budget).value().text;
    };
    EXPECT_EQ(written(JsonValue::number(1.2345678901234566e17)), "123456789012345660");
    for (std::size_t i = 0; i < edges; ++i) {
        const auto text = written(JsonValue::number(values[i]));
        const auto parsed = parse_json_value(text, {}, budget);
        ASSERT_TRUE(parsed) << text << ": " << fmt_value_error(parsed.error());
        // Comparing bits asks for the identical double, sign included.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*parsed->value.get_if<double>()),
                  std::bit_cast<std::uint64_t>(values[i]))
            << text;
    }
    JsonValue::Array items;
    for (const double v : values) {
        items.push_back(JsonValue::number(v));
    }
    // All 100,016 values pass through one array, which also exercises the reader on numbers inside
    // a container.
    const auto parsed = parse_json_value(written(JsonValue::array(std::move(items))), {}, budget);
    ASSERT_TRUE(parsed) << fmt_value_error(parsed.error());
    const auto& read = *parsed->value.get_if<JsonValue::Array>();
    ASSERT_EQ(read.size(), values.size());
    // Stops at the first difference; otherwise a systematic fault could print a hundred thousand
    // messages.
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*read[i].get_if<double>()),
                  std::bit_cast<std::uint64_t>(values[i]))
            << i;
    }

    // Integers that are no value's written form still lose precision and stay refused, by
    // the pre-scan and (past it, in a token that is not UTF-8) by the reader itself.
    for (const char* refused :
         {"12345678901234567", "-12345678901234567", "123456789012345661", "18446744073709551615",
          "[12345678901234567\xff]", "[-123456789012345661\xff]"}) {
        const auto result = parse_json_value(std::string_view(refused), {}, budget);
        ASSERT_FALSE(result) << refused;
        EXPECT_EQ(result.error(),
                  ValueError(value_errors::InvalidJson{
                      "JSON integers must be exactly representable as IEEE-754 binary64 values"}))
            << refused;
    }
}

TEST(CanonicalJson, RefusesNonFiniteNumbersAndDeepTrees) {
    auto budget = roomy();
    for (const double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        // The number sits inside an array, so the refusal has to come from within a container that
        // is still open.
        JsonValue::Array items;
        items.push_back(JsonValue::number(bad));
        auto value = JsonValue::array(std::move(items));
        EXPECT_EQ(
            encode_canonical_json(value, {}, budget).error(),
            ValueError(value_errors::InvalidJson{"NaN and +/-Infinity are not permitted in JSON"}));
    }
    ValueCodecLimits limits;
    limits.max_structured_depth = 2;
    // Starts as one empty array and is wrapped twice, which makes three levels against a limit of
    // two. The error carries both numbers, the limit and the depth reached.
    auto three = JsonValue::array({});
    for (int i = 0; i < 2; ++i) {
        JsonValue::Array items;
        items.push_back(std::move(three));
        three = JsonValue::array(std::move(items));
    }
    EXPECT_EQ(encode_canonical_json(three, limits, budget).error(),
              ValueError(value_errors::ResourceLimit{ValueLimitKind::StructuredValue, 2, 3}));
    // This covers both kinds of refusal above: whatever the writer had taken is given back.
    EXPECT_EQ(budget->reserved(), 0u);
}

TEST(CanonicalJson, ChargesEveryWriteAndStaysWithinItsLimits) {
    auto parsed = parse_json_value("{\"key\":[12345,\"x\"]}", {}, roomy()).value();
    {
        auto full = new_request_budget(10);
        // The reservation needs a name, because it must stay alive to keep the budget full during
        // both attempts.
        auto all = try_reserve_request_budget(full, 10).value();
        // The error reports the size of the write that found no room. For the object that is the
        // opening brace, 1 byte; for the bare number below it is all five digits, since a number
        // is written in one piece.
        EXPECT_EQ(
            encode_canonical_json(parsed.value, {}, full).error(),
            ValueError(value_errors::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes, 10, 1}));
        auto number = JsonValue::number(12345);
        EXPECT_EQ(
            encode_canonical_json(number, {}, full).error(),
            ValueError(value_errors::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes, 10, 5}));
        // The ten bytes are those of the test's own reservation, so the two refused attempts
        // changed nothing.
        EXPECT_EQ(full->reserved(), 10u);
    }
    ValueCodecLimits limits;
    // The opening {"key":[ takes 8 bytes and fits. The five digits would bring the text to 13, and
    // that total is what the error reports.
    limits.max_expanded_payload_bytes = 10;
    auto budget = roomy();
    // {"key":[12 would be 11 bytes: the number's write overflows the limit.
    EXPECT_EQ(
        encode_canonical_json(parsed.value, limits, budget).error(),
        ValueError(value_errors::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes, 10, 13}));
    EXPECT_EQ(budget->reserved(), 0u);
    // Back to the defaults, so that the limit on reservations is the one that refuses. It is
    // reported under the same kind as the limit on the whole payload.
    limits = {};
    limits.max_reservation_bytes = 4;
    EXPECT_EQ(encode_canonical_json(parsed.value, limits, budget).error(),
              ValueError(value_errors::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes, 4, 5}));

    auto encoded = encode_canonical_json(parsed.value, {}, budget).value();
    EXPECT_EQ(encoded.text, "{\"key\":[12345,\"x\"]}");
    // While the encoded text lives it holds exactly its own 19 bytes, so the refused attempts on
    // this budget left nothing behind.
    EXPECT_EQ(budget->reserved(), encoded.text.size());
}

// The writer takes budget ahead in large steps while the budget has plenty of room. Under
// every limit around the points where that changes, it must succeed, fail and report
// exactly as charging each write on its own does, and hold exactly its text afterwards.
TEST(CanonicalJson, ChargingAheadRefusesWhereChargingEachWriteWould) {
    // The model to compare with: it reserves exactly the size of each write, and on refusal it
    // reports the budget's limit and the size of that one write.
    class EachWrite final : public JsonOutput {
      public:
        explicit EachWrite(std::shared_ptr<RequestBudget> budget) : budget_(std::move(budget)) {}
        std::expected<void, ValueError> write(std::string_view bytes) override {
            auto grant = try_reserve_request_budget(budget_, bytes.size());
            if (!grant) {
                return std::unexpected(value_errors::ResourceLimit{
                    ValueLimitKind::ExpandedPayloadBytes, budget_->limit(), bytes.size()});
            }
            // The grants are kept until the object is destroyed. Dropped at once, they would free
            // their bytes again and the budget would never fill up.
            held_.push_back(std::move(*grant));
            return {};
        }

      private:
        std::shared_ptr<RequestBudget> budget_;
        std::vector<RequestBudgetReservation> held_;
    };

    std::string document = "[";
    for (int i = 0; i < 600; ++i) {
        // std::to_string gives six decimals, so 1.5 arrives as 1.500000 and is written shorter.
        // Each member also brings an escaped tab and a literal, which makes the writes differ in
        // size.
        document += (i == 0 ? "{\"n\":" : ",{\"n\":") + std::to_string(i * 1.5) +
                    ",\"s\":\"tab\\there\",\"b\":true}";
    }
    document += "]";
    auto parsed = parse_json_value(document, {}, roomy()).value();
    const std::uint64_t size = encode_canonical_json(parsed.value, {}, roomy())->text.size();
    // Makes sure that the text is much longer than the small limits tried below, so that those cut
    // the writing off in the middle.
    ASSERT_GT(size, 16'000u);

    std::vector<std::uint64_t> limits;
    // Steps of 97 up to three times the size cover budgets that are too small, that barely suffice
    // and that leave plenty of room.
    for (std::uint64_t limit = 1; limit < 3 * size; limit += 97) {
        limits.push_back(limit);
    }
    // Around the text's size, twice it (where taking ahead stops) and the first steps.
    for (const std::uint64_t around :
         {size, 2 * size, size / 2, std::uint64_t{4097}, std::uint64_t{8194}}) {
        // Tries seven limits around each point. The numbers are unsigned, so a point below 3 would
        // wrap around; the smallest used is 4097.
        for (std::uint64_t limit = around - 3; limit <= around + 3; ++limit) {
            limits.push_back(limit);
        }
    }
    for (const std::uint64_t limit : limits) {
        SCOPED_TRACE(limit);
        auto budget = new_request_budget(limit);
        // The model gets a budget of its own with the same limit, so neither side uses up the
        // other's room.
        auto expected_budget = new_request_budget(limit);
        EachWrite each(expected_budget);
        const auto expected = write_canonical_json(parsed.value, 128, each);
        // Read while the model still holds its grants; for a successful run this is the size of
        // the whole text.
        const std::uint64_t expected_held = expected_budget->reserved();
        const auto encoded = encode_canonical_json(parsed.value, {}, budget);
        ASSERT_EQ(encoded.has_value(), expected.has_value());
        if (encoded) {
            EXPECT_EQ(encoded->text.size(), size);
            EXPECT_EQ(budget->reserved(), expected_held);
        } else {
            // The errors must agree in their numbers too, so a refusal names the single write and
            // not a larger step taken ahead.
            EXPECT_EQ(encoded.error(), expected.error());
            // After a failure the model still holds its earlier grants, so the writer is compared
            // with zero here and not with the model.
            EXPECT_EQ(budget->reserved(), 0u);
        }
    }
}

TEST(CanonicalJson, ComparesNamesByUtf16Units) {
    // The comparison is strict: a prefix sorts before the longer name, and equal names are not
    // less than each other.
    EXPECT_TRUE(utf16_less("a", "aa"));
    EXPECT_FALSE(utf16_less("aa", "a"));
    EXPECT_FALSE(utf16_less("a", "a"));
    // By bytes the order would be the other way round, F0 being greater than EF. In UTF-16 the
    // first unit D83D is smaller than FF21.
    EXPECT_TRUE(utf16_less("\xf0\x9f\x98\x80", "\xef\xbc\xa1"));
    EXPECT_TRUE(utf16_less("\xef\xbc\xa1", "\xf0\x9f\x98\x80") == false);
    EXPECT_TRUE(utf16_less("\x7f", "\xc3\xa9"));
    // After a shared ASCII start, and where bytes that start no whole sequence stand for
    // themselves (U+00C0 sorts before the lone byte C3).
    const struct {
        std::string_view a, b;
        bool less;
    } cases[] = {
        {"ab\xf0\x9f\x98\x80", "ab\xef\xbc\xa1", true},
        {"ab\xef\xbc\xa1", "ab\xf0\x9f\x98\x80", false},
        {"x\x7f", "x\xc3\xa9", true},
        {"x\xc3\xa9", "x\x7f", false},
        {"x\xc3\x80", "x\xc3", true},
        {"x\xc3", "x\xc3\x80", false},
        {"\xc3\x80", "\xc3", true},
        {"ab", "abc", true},
        {"abc", "abd", true},
        {"abd", "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_less(c.a, c.b), c.less) << c.a << " < " << c.b;
    }
}

// Objects of every size around the point where the writer changes how it sorts, in order,
// reversed and shuffled, with repeated names (kept in their order) and names that differ
// only past an ASCII start: the members come out as a stable sort by UTF-16 units puts
// them, and a second writing of the now sorted tree gives the same text.
TEST(CanonicalJson, SortsMembersStablyAtEverySize) {
    // There are ten names, so an object with more than ten members must contain repeats. None of
    // them needs an escape, which lets the expected text be put together by hand.
    const std::string pool[] = {
        "a", "b",        "ab", "a\xc3\xa9", "a\xef\xbc\xa1", "a\xf0\x9f\x98\x80",
        "z", "\xc3\xa9", "",   "B"};
    std::mt19937 random(7);
    for (std::size_t size = 0; size <= 40; ++size) {
        // Order 0 leaves the members as drawn, 1 sorts them beforehand and 2 reverses the sorted
        // list.
        for (int order = 0; order < 3; ++order) {
            std::vector<std::pair<std::string, int>> members;
            for (std::size_t i = 0; i < size; ++i) {
                // The value is the position at which the member was drawn, which makes members of
                // the same name distinguishable in the output.
                members.emplace_back(pool[random() % std::size(pool)], static_cast<int>(i));
            }
            auto expected = members;
            std::stable_sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
                return utf16_less(x.first, y.first);
            });
            if (order == 1) {
                members = expected;
            } else if (order == 2) {
                members.assign(expected.rbegin(), expected.rend());
                // Reversing also swaps members of equal name, so the expected order has to be
                // worked out again from the reversed list. If "a" was drawn with 1 and then 4, the
                // reversed object has 4 first, and a stable sort must leave it so.
                expected = members;
                std::stable_sort(
                    expected.begin(), expected.end(),
                    [](const auto& x, const auto& y) { return utf16_less(x.first, y.first); });
            }
            JsonValue::Object object;
            for (const auto& [name, value] : members) {
                object.push_back(JsonMember{name, JsonValue::number(value)});
            }
            std::string text = "{";
            for (const auto& [name, value] : expected) {
                // A length of 1 means that only the brace is there, so the first member gets no
                // comma.
                text += (text.size() > 1 ? ",\"" : "\"") + name + "\":" + std::to_string(value);
            }
            text += "}";
            auto tree = JsonValue::object(std::move(object));
            SCOPED_TRACE(testing::Message() << "size " << size << ", order " << order);
            EXPECT_EQ(encode_canonical_json(tree, {}, roomy())->text, text);
            EXPECT_EQ(encode_canonical_json(tree, {}, roomy())->text, text);
        }
    }
}

TEST(CanonicalJson, WritesDeepTreesWithoutRecursion) {
    ValueCodecLimits limits;
    // The limit equals the number of nested objects, so the null in the middle must not count as a
    // level.
    limits.max_structured_depth = 100'000;
    auto value = JsonValue::null();
    // Built from the inside out, each round wrapping the previous value, so the construction needs
    // no recursion either.
    for (int i = 0; i < 100'000; ++i) {
        JsonValue::Object members;
        members.push_back(JsonMember{"k", std::move(value)});
        value = JsonValue::object(std::move(members));
    }
    auto encoded = encode_canonical_json(value, limits, roomy());
    ASSERT_TRUE(encoded);
    // Each object adds {"k": and a closing brace, six bytes, and the null adds four, 600,004 in
    // all.
    EXPECT_EQ(encoded->text.size(), 100'000 * 6 + 4);
}

}  // namespace
}  // namespace quorvelin::core
