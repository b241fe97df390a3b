#pragma once

// Decimal forms of binary64 values shared by the JSON reader and the canonical writer.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvelin::core::detail {

// The shortest decimal digits that read back as the value: value = 0.d1d2...dk x 10^point.
struct ShortestDecimal {
    std::array<char, 24> digits{};
    int count = 0;
    int point = 0;
    bool negative = false;
};

// For a finite, non-zero value.
ShortestDecimal shortest_decimal(double value);

// Whether an integer literal ("-"? digits; leading zeros ignored) is `value`'s sign and
// shortest round-trip digits written out in full, as the writer prints integral values
// below 10^21.
bool is_shortest_integer_literal(double value, std::string_view literal);

// Room for the longest form: "-d.dddddddddddddddde-324" or "-0.000000ddddddddddddddddd".
inline constexpr std::size_t JSON_NUMBER_CHARS = 32;

// The ECMAScript Number-to-String form of a finite value ("0" for both zeros), written
// at `out`; answers its length.
std::size_t format_json_number(double value, std::array<char, JSON_NUMBER_CHARS>& out);

}  // namespace quorvelin::core::detail
