/*
 * Reads JSON text into a value tree, or into an outline that keeps the root's kind and marks for
 * chosen top-level members. The size limit and, in the value format, an integer prescan come
 * before any syntax. begin_value then starts the root, and the loop in read_document advances the
 * innermost frame of an explicit stack, so nesting does not deepen the call stack. Scalars finish
 * through complete at once, containers through close_container, and either way the value goes to
 * the enclosing frame or becomes the root. A parser serves one document, because its index, item
 * count and root are not reset.
 */
#include "quorvelin/core/json/json_parser.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <format>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "json_charges.hpp"
#include "json_integer_prescan.hpp"
#include "json_number.hpp"
#include "member_names.hpp"
#include "quorvelin/core/budget/conversion_budget.hpp"
#include "quorvelin/value/utf8.hpp"

namespace quorvelin::core {

namespace {

using detail::JSON_INTEGER_NOT_EXACT;
using detail::JSON_NUMBER_NOT_FINITE;

// Charged in begin_value for each value, before its first byte is looked at. An array element
// therefore costs 64 fixed bytes, this and its slot, before its own content.
constexpr std::uint64_t NODE_CHARGE = 32;
constexpr std::uint64_t ELEMENT_SLOT_CHARGE = 32;
using detail::MEMBER_CHARGE;
constexpr std::uint64_t MEMBER_NAME_CHARGE = 16;
using detail::NAME_SET_CHARGE_PER_SLOT;
// The reader's own nesting allowance: a container may not open with 127 already open.
constexpr std::uint64_t READER_NESTING = 128;

// The reader's syntax errors, by their texts.
namespace reader {
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_A_STRING = "key must be a string";
constexpr std::string_view LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";
}  // namespace reader

using Status = std::expected<void, ValueError>;

// For refusals that concern the content rather than the syntax; unlike syntax_at, it adds no line
// and column.
std::unexpected<ValueError> invalid_json(std::string_view message) {
    return std::unexpected(ValueError(value_errors::InvalidJson{std::string(message)}));
}

// One open container.
struct Frame {
    bool is_object = false;
    // True until the first element or member begins; from then on a comma must come before the
    // next one.
    bool first = true;
    // The container's own depth, 0 for the root; its children are read at depth + 1.
    std::uint64_t depth = 0;
    JsonValue::Array items;
    JsonValue::Object members;
    std::string name;  // the member whose value is being read
    // An outline keeps neither: the wanted name being read (or none), and whether every
    // element so far was a string.
    std::optional<std::size_t> wanted;
    bool only_strings = true;
};

// An integer is exact in binary64 when its significant bits fit in 53.
bool exact_in_binary64(std::uint64_t magnitude) {
    // Measures the span from the highest to the lowest set bit. 2^53 + 1 spans 54 bits and fails;
    // 2^53 + 2 sheds its trailing zero, spans 53 and passes.
    return magnitude == 0 || 64 - std::countl_zero(magnitude) - std::countr_zero(magnitude) <= 53;
}

// Signed means a negative integer whose magnitude is stored without its sign. Negative zero
// travels as Float, since a magnitude of 0 could not carry the sign.
enum class Number : std::uint8_t { Unsigned, Signed, Float };

struct ParsedNumber {
    Number kind;
    std::uint64_t magnitude = 0;  // Unsigned and Signed
    double value = 0;             // Float
};

// The value format's reading (budget, limits, exact integers, unique member names), a
// plain reading of any document, or a plain reading that keeps only an outline.
enum class Reading : std::uint8_t { ValueFormat, Plain, Outline };

// How often an outline looks at the clock, in reader steps.
constexpr std::uint64_t OUTLINE_CLOCK_STEPS = 4096;

// Holds views of the text and of the wanted names, not copies, so both must outlive the parse.
// index_ moves forward only, and syntax errors take their position from it.
class Parser {
  public:
    Parser(std::span<const std::uint8_t> text, const ValueCodecLimits& limits,
           const std::shared_ptr<RequestBudget>& budget, Reading reading = Reading::ValueFormat)
        : text_(text),
          budget_{.budget = budget, .limits = limits, .reservations = {}},
          reading_(reading) {}

    std::expected<ParsedJson, ValueError> run();

    // The outline reading: no tree, only what `wanted` asks of the top-level object.
    std::expected<JsonDocumentOutline, ValueError> outline(
        std::span<const std::string_view> wanted,
        std::optional<std::chrono::steady_clock::time_point> give_up_at);

  private:
    bool outlining() const { return reading_ == Reading::Outline; }
    // Charges the budget, except in an outline, which keeps nothing.
    Status charge(std::uint64_t bytes) {
        return outlining() ? Status{} : reserving_.reserve(bytes);
    }
    Status outline_value(const JsonValue& value);
    // Reads the document; false when it stopped at `give_up_at` first.
    std::expected<bool, ValueError> read_document(
        std::optional<std::chrono::steady_clock::time_point> give_up_at);

    // Positions as the reader reports them: the line from 1, the column counted in bytes
    // from the start of the line up to `index`.
    std::unexpected<ValueError> syntax_at(std::string_view message, std::size_t index) const;
    // Blames the last byte consumed, whereas peek_error blames the byte about to be read. With the
    // text [x] and the index at x, peek_error reports column 2, the place of x. Whether a byte is
    // consumed before an error is raised therefore decides the reported column.
    std::unexpected<ValueError> error(std::string_view message) const {
        return syntax_at(message, index_);
    }
    std::unexpected<ValueError> peek_error(std::string_view message) const {
        return syntax_at(message, std::min(text_.size(), index_ + 1));
    }

    std::optional<std::uint8_t> peek() const {
        return index_ < text_.size() ? std::optional(text_[index_]) : std::nullopt;
    }
    // The 0 given at the end of the text matches no digit, point or exponent test, so the number
    // scanner needs no separate end check in its loops.
    std::uint8_t peek_or_null() const { return index_ < text_.size() ? text_[index_] : 0; }
    std::optional<std::uint8_t> skip_whitespace();

    Status count_node();

    Status begin_value(std::uint64_t depth);
    Status open_container(bool is_object, std::uint64_t depth);
    Status next_element();
    Status next_member();
    Status close_container();
    Status complete(JsonValue value);

    Status parse_ident(std::string_view rest);
    std::expected<ParsedNumber, ValueError> parse_number();
    Status parse_string(std::string& out);
    std::expected<std::uint16_t, ValueError> decode_hex_escape();
    Status parse_escape(std::string& out);

    std::span<const std::uint8_t> text_;
    // Every reservation of the parse, handed to its result.
    ConversionBudget budget_;
    // Built over budget_, so it has to be declared after it: members are initialized in
    // declaration order.
    ReservingAhead reserving_{budget_};
    Reading reading_;
    std::size_t index_ = 0;
    std::uint64_t items_ = 0;
    std::vector<Frame> stack_;
    std::optional<JsonValue> root_;
    // Shared by string values and member names, and overwritten by the next parse_string, so
    // whatever must last is copied out of it.
    std::string scratch_;
    std::span<const std::string_view> wanted_;
    // Runs parallel to wanted_: a slot stays empty until a top-level member of that name has been
    // read.
    std::vector<std::optional<JsonMemberOutline>> outlined_;
    bool closed_only_strings_ = true;  // of the array closed last
};

std::unexpected<ValueError> Parser::syntax_at(std::string_view message, std::size_t index) const {
    // Lines are counted afresh from the start of the text, a cost paid just when an error is
    // built. The index must not exceed the size of the text; both callers keep to that.
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return std::unexpected(ValueError(value_errors::InvalidJson{
        std::format("{} at line {} column {}", message, line, index - line_start)}));
}

// Answers the next significant byte without consuming it, or nothing at the end of the text.
std::optional<std::uint8_t> Parser::skip_whitespace() {
    while (index_ < text_.size()) {
        switch (text_[index_]) {
            case ' ':
            case '\n':
            case '\t':
            case '\r':
                ++index_;
                break;
            default:
                return text_[index_];
        }
    }
    return std::nullopt;
}

Status Parser::count_node() {
    // Tested before counting, so with a limit of 2 the third node is refused and reported as 3.
    // Member names are nodes too: {"a":1} takes three, for the object, the name and the number.
    if (items_ >= budget_.limits.max_structured_items) {
        return std::unexpected(value_errors::ResourceLimit{
            ValueLimitKind::StructuredValue, budget_.limits.max_structured_items, items_ + 1});
    }
    ++items_;
    return {};
}

// The caller has already consumed the first letter. A wrong byte is consumed before the error, so
// the column is that byte's own: nulx fails at column 4.
Status Parser::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        if (index_ >= text_.size()) {
            return error(reader::EOF_VALUE);
        }
        if (text_[index_++] != static_cast<std::uint8_t>(expected)) {
            return error(reader::EXPECTED_IDENT);
        }
    }
    return {};
}

// Starts at a minus sign or a digit and leaves the index after the literal. One scan checks the
// grammar and gathers the integer digits; the kind is chosen afterwards. Integers that fit keep
// their exact magnitude, so that begin_value can judge them, while the rest are converted from the
// text between begin and end.
std::expected<ParsedNumber, ValueError> Parser::parse_number() {
    const std::size_t start = index_;
    const bool negative = text_[index_] == '-';
    if (negative) {
        ++index_;
    }
    if (index_ >= text_.size()) {
        return error(reader::EOF_VALUE);
    }
    const std::uint8_t first = text_[index_++];
    std::uint64_t significand = 0;
    bool fits = true;  // the integer digits still fit in 64 bits
    // Tells whether any digit before the exponent is non-zero. That decides what a huge exponent
    // means: 0e99999999999 is zero, 1e99999999999 is out of range.
    bool nonzero = first != '0';
    if (first == '0') {
        // A zero has to be the whole integer part, so 01 is refused while 0.1 and 0e1 go on.
        if (const auto next = peek_or_null(); next >= '0' && next <= '9') {
            return peek_error(reader::INVALID_NUMBER);
        }
    } else if (first >= '1' && first <= '9') {
        significand = first - '0';
        for (auto c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
            ++index_;
            // The builtins store a wrapped result on overflow, so significand means nothing once
            // fits is false, and the literal is then handled as a float. 18446744073709551616
            // still fits after the multiplication and overflows when its last digit is added.
            if (fits && __builtin_mul_overflow(significand, 10, &significand)) {
                fits = false;
            }
            if (fits && __builtin_add_overflow(significand, c - '0', &significand)) {
                fits = false;
            }
        }
    } else {
        return error(reader::INVALID_NUMBER);
    }
    bool is_float = !fits;
    if (peek_or_null() == '.') {
        is_float = true;
        ++index_;
        std::size_t digits = 0;
        for (auto c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
            ++index_;
            ++digits;
            nonzero = nonzero || c != '0';
        }
        if (digits == 0) {
            // A point needs at least one digit after it. Text that ends there is reported as cut
            // short, any other byte as an invalid number.
            return peek() ? peek_error(reader::INVALID_NUMBER) : peek_error(reader::EOF_VALUE);
        }
    }
    if (const auto e = peek_or_null(); e == 'e' || e == 'E') {
        is_float = true;
        ++index_;
        bool positive_exponent = true;
        if (const auto sign = peek_or_null(); sign == '+' || sign == '-') {
            positive_exponent = sign == '+';
            ++index_;
        }
        if (index_ >= text_.size()) {
            return error(reader::EOF_VALUE);
        }
        const std::uint8_t digit = text_[index_++];
        if (digit < '0' || digit > '9') {
            return error(reader::INVALID_NUMBER);
        }
        std::int64_t exponent = digit - '0';
        for (auto c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
            ++index_;
            exponent = exponent * 10 + (c - '0');
            // Checking after each digit keeps the 64-bit sum from overflowing: the exponent is at
            // most 2147483647 before a step, so at most 21474836479 after it.
            if (exponent > std::numeric_limits<std::int32_t>::max()) {
                // An exponent beyond 32 bits: out of range upward, zero downward.
                if (nonzero && positive_exponent) {
                    return error(reader::NUMBER_OUT_OF_RANGE);
                }
                // The remaining exponent digits belong to this literal; left unread, they would be
                // taken for the next token.
                while (peek_or_null() >= '0' && peek_or_null() <= '9') {
                    ++index_;
                }
                return ParsedNumber{Number::Float, 0, negative ? -0.0 : 0.0};
            }
        }
    }
    const char* begin = reinterpret_cast<const char*>(text_.data()) + start;
    const char* end = reinterpret_cast<const char*>(text_.data()) + index_;
    if (!is_float && !exact_in_binary64(significand)) {
        // The writer prints values from 2^53 up by their shortest digits padded with zeros:
        // such a literal stands for that value, any other integer is refused by the builder.
        double value = 0;
        std::from_chars(begin, end, value);
        // 9223372036854776000 has 58 significant bits, yet it is how 2^63 is written, so it is
        // accepted as that value. 9007199254740993 reads as 9007199254740992, whose digits differ,
        // so it goes on below with its exact magnitude.
        if (detail::is_shortest_integer_literal(value, {begin, end})) {
            return ParsedNumber{Number::Float, 0, value};
        }
    }
    if (!is_float) {
        if (!negative) {
            return ParsedNumber{Number::Unsigned, significand, 0};
        }
        if (significand == 0) {
            return ParsedNumber{Number::Float, 0, -0.0};
        }
        // The lowest Signed value is -2^63; a negative integer beyond it falls through to the
        // floating-point conversion.
        if (significand <= (std::uint64_t{1} << 63)) {
            return ParsedNumber{Number::Signed, significand, 0};
        }
    }
    double value = 0;
    const auto [stop, ec] = std::from_chars(begin, end, value);
    // from_chars gives this one code for values too large and too small and leaves value
    // unchanged, so the direction has to be worked out from the literal.
    if (ec == std::errc::result_out_of_range) {
        // Out of range upward is an error; downward the value is a signed zero.
        std::int64_t scale = 0;  // decimal position of the leading non-zero digit
        std::int64_t exponent = 0;
        bool seen_point = false;
        bool leading = true;
        const char* p = begin + (negative ? 1 : 0);
        // Once leading zeros are past, each digit before the point raises the scale; leading zeros
        // after the point lower it. 123e400 gives 3 + 400 and is out of range, 0.001e-400 gives -2
        // - 400 and becomes zero.
        for (; p != end && *p != 'e' && *p != 'E'; ++p) {
            if (*p == '.') {
                seen_point = true;
            } else if (leading && *p == '0') {
                scale -= seen_point ? 1 : 0;
            } else {
                leading = false;
                scale += seen_point ? 0 : 1;
            }
        }
        if (p != end) {
            // The scan above has already held the exponent to 31 bits, so this conversion cannot
            // overflow.
            std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
        }
        // The sign of the sum is enough, because both ends of the binary64 range lie hundreds of
        // decimal places away from 1.
        if (scale + exponent > 0) {
            return error(reader::NUMBER_OUT_OF_RANGE);
        }
        return ParsedNumber{Number::Float, 0, negative ? -0.0 : 0.0};
    }
    if (ec != std::errc{} || stop != end) {
        return error(reader::INVALID_NUMBER);
    }
    if (!std::isfinite(value)) {
        return error(reader::NUMBER_OUT_OF_RANGE);
    }
    return ParsedNumber{Number::Float, 0, value};
}

// Reads the four digits after the u, which the caller has consumed. The result is one UTF-16 unit,
// possibly half of a surrogate pair; pairing is left to parse_escape.
std::expected<std::uint16_t, ValueError> Parser::decode_hex_escape() {
    // With fewer than four bytes left the text counts as cut short, whatever those bytes are, and
    // the index moves to the end so that the error points there.
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return error(reader::EOF_STRING);
    }
    std::uint16_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t c = text_[index_++];
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return error(reader::INVALID_ESCAPE);
        }
        // Each digit shifts the earlier ones up by four bits: 00e9 passes through 0, 0 and 0x0E to
        // 0xE9.
        value = static_cast<std::uint16_t>((value << 4) | digit);
    }
    return value;
}

// Expects a code point up to 0x10FFFF that is not a surrogate, which parse_escape ensures before
// calling. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

Status Parser::parse_escape(std::string& out) {
    if (index_ >= text_.size()) {
        return error(reader::EOF_STRING);
    }
    switch (text_[index_++]) {
        case '"':
            out += '"';
            return {};
        case '\\':
            out += '\\';
            return {};
        case '/':
            out += '/';
            return {};
        case 'b':
            out += '\b';
            return {};
        case 'f':
            out += '\f';
            return {};
        case 'n':
            out += '\n';
            return {};
        case 'r':
            out += '\r';
            return {};
        case 't':
            out += '\t';
            return {};
        case 'u':
            break;
        default:
            return error(reader::INVALID_ESCAPE);
    }
    auto first = decode_hex_escape();
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }
    const std::uint16_t high = *first;
    // A trailing surrogate cannot come first. It gets the same message as a leading one without
    // its partner.
    if (high >= 0xDC00 && high <= 0xDFFF) {
        return error(reader::LONE_LEADING_SURROGATE);
    }
    // Outside the surrogate range a single unit is the whole code point.
    if (high < 0xD800 || high > 0xDBFF) {
        append_utf8(out, high);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (const std::uint8_t expected : {std::uint8_t{'\\'}, std::uint8_t{'u'}}) {
        if (index_ >= text_.size()) {
            return error(reader::EOF_STRING);
        }
        if (text_[index_] != expected) {
            return error(reader::UNEXPECTED_END_OF_HEX_ESCAPE);
        }
        ++index_;
    }
    auto second = decode_hex_escape();
    if (!second) {
        return std::unexpected(std::move(second.error()));
    }
    const std::uint16_t low = *second;
    if (low < 0xDC00 || low > 0xDFFF) {
        return error(reader::LONE_LEADING_SURROGATE);
    }
    // Each half carries ten bits. For D83D DE00 they are 0x3D and 0x200, which join to 0xF600;
    // adding 0x10000 gives U+1F600.
    append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(high - 0xD800) << 10) |
                                static_cast<std::uint32_t>(low - 0xDC00)));
    return {};
}

// At the opening quote; leaves the index after the closing one.
Status Parser::parse_string(std::string& out) {
    out.clear();
    ++index_;
    // Start of the plain bytes not yet copied. They are appended in one piece when an escape or
    // the closing quote ends the run, and the run restarts after each escape so that the escape's
    // raw text is not copied too.
    std::size_t run = index_;
    while (true) {
        if (index_ >= text_.size()) {
            return error(reader::EOF_STRING);
        }
        const std::uint8_t c = text_[index_];
        if (c == '"') {
            out.append(reinterpret_cast<const char*>(text_.data()) + run, index_ - run);
            ++index_;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.data());
            // Checked once on the decoded string. Escapes append complete sequences, so a failure
            // comes from raw bytes in the text. The closing quote is already consumed, and the
            // error points at it.
            if (!value::is_valid_utf8({bytes, out.size()})) {
                return error(reader::INVALID_CODE_POINT);
            }
            return {};
        }
        if (c == '\\') {
            out.append(reinterpret_cast<const char*>(text_.data()) + run, index_ - run);
            ++index_;
            if (auto escaped = parse_escape(out); !escaped) {
                return escaped;
            }
            run = index_;
        } else if (c < 0x20) {
            // Consumed first, so the error names this byte's position; a raw newline is therefore
            // reported at column 0 of the following line.
            ++index_;
            return error(reader::CONTROL_CHARACTER);
        } else {
            ++index_;
        }
    }
}

// The builder's node: counted and charged before the reader looks at the value.
Status Parser::begin_value(std::uint64_t depth) {
    if (auto counted = count_node(); !counted) {
        return counted;
    }
    if (auto reserved = charge(NODE_CHARGE); !reserved) {
        return reserved;
    }
    // Nothing left here means a value was due, as in an empty document or after a colon.
    const auto next = skip_whitespace();
    if (!next) {
        return peek_error(reader::EOF_VALUE);
    }
    switch (*next) {
        case 'n':
            ++index_;
            if (auto ident = parse_ident("ull"); !ident) {
                return ident;
            }
            return complete(JsonValue::null());
        case 't':
            ++index_;
            if (auto ident = parse_ident("rue"); !ident) {
                return ident;
            }
            return complete(JsonValue::boolean(true));
        case 'f':
            ++index_;
            if (auto ident = parse_ident("alse"); !ident) {
                return ident;
            }
            return complete(JsonValue::boolean(false));
        case '"': {
            if (auto parsed = parse_string(scratch_); !parsed) {
                return parsed;
            }
            // The string has still been parsed in full, so an outline rejects bad escapes and bad
            // UTF-8 as the other readings do; just its content is dropped.
            if (outlining()) {
                return complete(JsonValue::string({}));
            }
            auto copy = reserving_.copy_string(scratch_);
            if (!copy) {
                return std::unexpected(std::move(copy.error()));
            }
            return complete(JsonValue::string(std::move(*copy)));
        }
        case '[':
            // This only opens a frame. The children are read by later steps of the loop in
            // read_document, and the container reaches complete when its closing bracket is found.
            return open_container(false, depth);
        case '{':
            return open_container(true, depth);
        default:
            break;
    }
    if (*next != '-' && (*next < '0' || *next > '9')) {
        return peek_error(reader::EXPECTED_VALUE);
    }
    auto number = parse_number();
    if (!number) {
        return std::unexpected(std::move(number.error()));
    }
    if (number->kind == Number::Float) {
        if (!std::isfinite(number->value)) {
            return invalid_json(JSON_NUMBER_NOT_FINITE);
        }
        return complete(JsonValue::number(number->value));
    }
    const std::uint64_t m = number->magnitude;
    // The other readings skip this test and round in the cast below, so there 9007199254740993
    // becomes 9007199254740992.
    if (reading_ == Reading::ValueFormat && !exact_in_binary64(m)) {
        return invalid_json(JSON_INTEGER_NOT_EXACT);
    }
    const auto magnitude = static_cast<double>(m);
    return complete(JsonValue::number(number->kind == Number::Signed ? -magnitude : magnitude));
}

Status Parser::open_container(bool is_object, std::uint64_t depth) {
    // Comes before the bracket is consumed, so peek_error points at the bracket itself. It applies
    // to all readings, whatever the configured depth limit.
    if (stack_.size() + 1 >= READER_NESTING) {
        return peek_error(reader::RECURSION_LIMIT);
    }
    ++index_;
    // depth is the number of containers around this one. With a limit of 2, [[]] opens at depths 0
    // and 1, while a third level is refused and reported as 3.
    if (depth >= budget_.limits.max_structured_depth) {
        return std::unexpected(value_errors::ResourceLimit{
            ValueLimitKind::StructuredValue, budget_.limits.max_structured_depth, depth + 1});
    }
    try {
        stack_.emplace_back();
    } catch (const std::bad_alloc&) {
        return std::unexpected(value_errors::Allocation{1});
    }
    stack_.back().is_object = is_object;
    stack_.back().depth = depth;
    return {};
}

// One step of an array: closes it, or passes the separator and starts the next element.
Status Parser::next_element() {
    Frame& frame = stack_.back();
    const auto next = skip_whitespace();
    if (!next) {
        return peek_error(reader::EOF_LIST);
    }
    // Covers the empty array and the end after an element. A bracket after a comma is caught below
    // as a trailing comma.
    if (*next == ']') {
        return close_container();
    }
    if (frame.first) {
        frame.first = false;
    } else if (*next == ',') {
        ++index_;
        const auto after = skip_whitespace();
        if (!after) {
            return peek_error(reader::EOF_VALUE);
        }
        if (*after == ']') {
            return peek_error(reader::TRAILING_COMMA);
        }
    } else {
        return peek_error(reader::EXPECTED_LIST_COMMA_OR_END);
    }
    // This has to stay the last use of frame: opening a nested container can reallocate stack_ and
    // leave the reference dangling.
    return begin_value(frame.depth + 1);
}

// One step of an object: closes it, or reads separator, name and colon and then starts the value.
// A nested container as value is finished by later steps, so what belongs to the name is kept in
// the frame.
Status Parser::next_member() {
    Frame& frame = stack_.back();
    auto next = skip_whitespace();
    if (!next) {
        return peek_error(reader::EOF_OBJECT);
    }
    if (*next == '}') {
        return close_container();
    }
    if (frame.first) {
        frame.first = false;
        if (*next != '"') {
            return peek_error(reader::KEY_MUST_BE_A_STRING);
        }
    } else if (*next == ',') {
        ++index_;
        next = skip_whitespace();
        if (!next) {
            return peek_error(reader::EOF_VALUE);
        }
        if (*next == '}') {
            return peek_error(reader::TRAILING_COMMA);
        }
        if (*next != '"') {
            return peek_error(reader::KEY_MUST_BE_A_STRING);
        }
    } else {
        return peek_error(reader::EXPECTED_OBJECT_COMMA_OR_END);
    }
    // The member name: a node of its own, charged before it is read.
    if (auto counted = count_node(); !counted) {
        return counted;
    }
    if (auto reserved = charge(MEMBER_CHARGE); !reserved) {
        return reserved;
    }
    if (auto reserved = charge(MEMBER_NAME_CHARGE); !reserved) {
        return reserved;
    }
    if (auto parsed = parse_string(scratch_); !parsed) {
        return parsed;
    }
    if (outlining()) {
        // Cleared for each name; otherwise an unwanted member would overwrite the mark of the
        // wanted one before it.
        frame.wanted.reset();
        const auto found = std::ranges::find(wanted_, std::string_view(scratch_));
        // A stack of one frame means the outermost object; the same name deeper down is ignored.
        // If wanted_ repeats a name, the first slot is the one filled.
        if (stack_.size() == 1 && found != wanted_.end()) {
            frame.wanted = static_cast<std::size_t>(found - wanted_.begin());
        }
    } else {
        auto name = reserving_.copy_string(scratch_);
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        frame.name = std::move(*name);
    }
    const auto colon = skip_whitespace();
    if (!colon) {
        return peek_error(reader::EOF_OBJECT);
    }
    if (*colon != ':') {
        return peek_error(reader::EXPECTED_COLON);
    }
    ++index_;
    return begin_value(frame.depth + 1);
}

// Entered with the index at the closing bracket. Handles repeated names as the reading requires,
// then turns the frame into a value and passes it on as if it were a scalar.
Status Parser::close_container() {
    Frame& frame = stack_.back();
    if (outlining()) {
        // Saved because the frame is gone by the time outline_value looks at this container. For
        // an object the flag stays true, which does no harm as outline_value also asks for the
        // Array kind.
        closed_only_strings_ = frame.only_strings;
    } else if (reading_ == Reading::Plain && frame.is_object) {
        // A plain reading does not refuse repeated names but folds them; a false answer is passed
        // on as an allocation failure.
        if (!detail::fold_repeated_names(frame.members)) {
            return std::unexpected(value_errors::Allocation{frame.members.size()});
        }
    } else if (frame.is_object && !frame.members.empty()) {
        // Twice the member count, rounded up to a power of two: 5 members give 10 and so 16 slots.
        // The charge comes before the duplicate search, so an exhausted budget stops the work
        // first.
        const std::uint64_t slots = std::bit_ceil(2 * frame.members.size());
        const std::uint64_t set_bytes = NAME_SET_CHARGE_PER_SLOT * slots;
        if (auto reserved = reserving_.reserve(set_bytes); !reserved) {
            return reserved;
        }
        const auto duplicate = detail::has_duplicate_names(frame.members);
        // An empty answer means that the search could not be carried out, not that the names are
        // unique.
        if (!duplicate) {
            return std::unexpected(value_errors::Allocation{set_bytes});
        }
        if (*duplicate) {
            return invalid_json("duplicate JSON object property");
        }
    }
    ++index_;
    JsonValue value = frame.is_object ? JsonValue::object(std::move(frame.members))
                                      : JsonValue::array(std::move(frame.items));
    // The contents are moved out before the pop destroys the frame, and the pop comes before
    // complete, which takes the top of the stack for the enclosing container.
    stack_.pop_back();
    return complete(std::move(value));
}

// Hands a finished value to its container (or makes it the root). Returns once the
// reader has to look at the next token of the enclosing container.
Status Parser::complete(JsonValue value) {
    // Tested ahead of the outline branch, because an outline also needs the root for its kind.
    if (stack_.empty()) {
        root_.emplace(std::move(value));
        return {};
    }
    if (outlining()) {
        return outline_value(value);
    }
    Frame& frame = stack_.back();
    const std::uint64_t slot = frame.is_object ? MEMBER_CHARGE : ELEMENT_SLOT_CHARGE;
    // Charged before the vector grows. For a member this comes on top of what was charged before
    // its name was read.
    if (auto reserved = reserving_.reserve(slot); !reserved) {
        return reserved;
    }
    try {
        if (frame.is_object) {
            frame.members.push_back(JsonMember{std::move(frame.name), std::move(value)});
        } else {
            frame.items.push_back(std::move(value));
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(value_errors::Allocation{slot});
    }
    return {};
}

// A finished value inside a container: only its mark on the outline is kept.
Status Parser::outline_value(const JsonValue& value) {
    Frame& frame = stack_.back();
    if (!frame.is_object) {
        // A single element of another kind clears the flag for good, while an empty array keeps it
        // true.
        frame.only_strings = frame.only_strings && value.kind() == JsonKind::String;
    } else if (frame.wanted) {
        // A name given twice counts with its last value, as in a plain reading.
        outlined_[*frame.wanted] = JsonMemberOutline{
            .kind = value.kind(),
            .only_strings = value.kind() == JsonKind::Array && closed_only_strings_,
        };
    }
    return {};
}

std::expected<bool, ValueError> Parser::read_document(
    std::optional<std::chrono::steady_clock::time_point> give_up_at) {
    if (text_.size() > budget_.limits.max_expanded_payload_bytes) {
        return std::unexpected(
            value_errors::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes,
                                        budget_.limits.max_expanded_payload_bytes, text_.size()});
    }
    // Runs over the whole text first, so an integer it refuses is reported even when a syntax
    // error stands earlier in the document.
    if (reading_ == Reading::ValueFormat) {
        if (const auto refused = detail::prescan_json_integers(text_)) {
            return invalid_json(*refused);
        }
    }
    const auto out_of_time = [&give_up_at] {
        return give_up_at && std::chrono::steady_clock::now() >= *give_up_at;
    };
    // A deadline already past ends even the smallest document before its first value.
    if (out_of_time()) {
        return false;
    }
    if (auto begun = begin_value(0); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    // Each step reads the next token of the innermost open container.
    for (std::uint64_t steps = 1; !stack_.empty(); ++steps) {
        // Without a deadline this never stops the loop. A step covers one element, member or
        // closing bracket, so a long string is read to its end before the clock is looked at
        // again.
        if (steps % OUTLINE_CLOCK_STEPS == 0 && out_of_time()) {
            return false;
        }
        // A step may push a frame, pop one or leave the stack as it was; the loop ends when the
        // root container is popped. A scalar root never enters it.
        const Status step = stack_.back().is_object ? next_member() : next_element();
        if (!step) {
            return std::unexpected(std::move(step.error()));
        }
    }
    // Whitespace may follow the root, anything else is an error.
    if (skip_whitespace()) {
        return peek_error(reader::TRAILING_CHARACTERS);
    }
    stack_.clear();
    return true;
}

std::expected<ParsedJson, ValueError> Parser::run() {
    // With no deadline the answer is never false, so success here means that the document was read
    // to its end and root_ is set.
    if (auto read = read_document(std::nullopt); !read) {
        return std::unexpected(std::move(read.error()));
    }
    // Settled while the reservations are still in budget_, since the next line moves them into the
    // result.
    reserving_.settle();
    return ParsedJson{std::move(budget_.reservations), std::move(*root_)};
}

std::expected<JsonDocumentOutline, ValueError> Parser::outline(
    std::span<const std::string_view> wanted,
    std::optional<std::chrono::steady_clock::time_point> give_up_at) {
    wanted_ = wanted;
    // outline_value writes into these slots by index, so they must exist before reading starts.
    outlined_.assign(wanted.size(), std::nullopt);
    auto read = read_document(give_up_at);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    // Running out of time is a result, not an error: finished is false, and the Null root says
    // nothing about the document.
    if (!*read) {
        return JsonDocumentOutline{.finished = false, .root = JsonKind::Null, .members = {}};
    }
    // Members follow the order of the wanted names. If the root is not an object, all of them are
    // empty.
    return JsonDocumentOutline{
        .finished = true, .root = root_->kind(), .members = std::move(outlined_)};
}

}  // namespace

// Uses the default reading, so limits, budget, exact integers and unique names all apply.
std::expected<ParsedJson, ValueError> parse_json_value(
    std::span<const std::uint8_t> text, const ValueCodecLimits& limits,
    const std::shared_ptr<RequestBudget>& budget) {
    return Parser(text, limits, budget).run();
}

std::expected<ParsedJson, ValueError> parse_json_value(
    std::string_view text, const ValueCodecLimits& limits,
    const std::shared_ptr<RequestBudget>& budget) {
    // Views the same characters as bytes, without copying them.
    return parse_json_value(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), limits, budget);
}

namespace {

// The counting and depth tests still run in the unlimited readings; the largest 64-bit number
// merely puts them out of reach.
constexpr auto NONE = std::numeric_limits<std::uint64_t>::max();
// A plain reading knows only the reader's own nesting allowance.
constexpr ValueCodecLimits UNLIMITED{
    .max_envelope_bytes = NONE,
    .max_expanded_payload_bytes = NONE,
    .max_zstd_window_bytes = NONE,
    .max_structured_depth = NONE,
    .max_structured_items = NONE,
    .max_structured_integer_bytes = NONE,
    .max_reservation_bytes = NONE,
};

}  // namespace

std::expected<JsonValue, ValueError> read_json_document(std::span<const std::uint8_t> text) {
    // The tree is transient: it is charged to a budget of its own, without limits.
    auto parsed = Parser(text, UNLIMITED, new_request_budget(NONE), Reading::Plain).run();
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    // Only the tree leaves; the reservations in parsed are destroyed on return, so the caller
    // holds no charge.
    return std::move(parsed->value);
}

std::expected<JsonDocumentOutline, ValueError> outline_json_document(
    std::span<const std::uint8_t> text, std::span<const std::string_view> names,
    std::optional<std::chrono::steady_clock::time_point> give_up_at) {
    // The constructor takes a budget in any reading, but an outline's charge call skips it. The
    // parser lives for this one expression, so the text and names need to last no longer than the
    // call.
    return Parser(text, UNLIMITED, new_request_budget(NONE), Reading::Outline)
        .outline(names, give_up_at);
}

}  // namespace quorvelin::core
