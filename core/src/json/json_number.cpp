/*
 * Breaks binary64 values into their shortest round-trip decimal digits and builds on them. One
 * user checks whether an integer literal is spelled the way the writer would spell it; the other
 * is the writer's own number text. Both deal with zero before calling shortest_decimal, which
 * needs a finite, non-zero value.
 */
#include "json_number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::core::detail {

ShortestDecimal shortest_decimal(double value) {
    // Scientific form with the fewest digits: "-d.ddde+XX".
    std::array<char, 64> text{};
    const auto [end, ec] =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::scientific);
    if (ec != std::errc{}) {
        internal_fault("a binary64 value always has a shortest decimal form");
    }
    ShortestDecimal result;
    const char* p = text.data();
    if (*p == '-') {
        result.negative = true;
        ++p;
    }
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') {
            result.digits[static_cast<std::size_t>(result.count++)] = *p;
        }
    }
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so a plus is stepped over first.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
    // Scientific form has one digit before the point, the struct has none, hence the extra one:
    // 1500 prints as 1.5e+03 and gives digits 15 with point 4.
    result.point = exponent + 1;
    return result;
}

bool is_shortest_integer_literal(double value, std::string_view literal) {
    const bool negative = literal.starts_with('-');
    std::string_view digits = literal.substr(negative ? 1 : 0);
    // For a literal of zeros alone the search answers npos, and min turns that into removing all
    // of it.
    digits.remove_prefix(std::min(digits.size(), digits.find_first_not_of('0')));
    if (value == 0) {
        return digits.empty();
    }
    const ShortestDecimal d = shortest_decimal(value);
    const auto count = static_cast<std::size_t>(d.count);
    // A point left of the last digit means a fraction. 1e20 has count 1 and point 21, so it
    // matches just a 1 followed by twenty zeros.
    if (d.negative != negative || d.point < d.count ||
        digits.size() != static_cast<std::size_t>(d.point)) {
        return false;
    }
    return digits.substr(0, count) == std::string_view(d.digits.data(), count) &&
           digits.find_first_not_of('0', count) == std::string_view::npos;
}

std::size_t format_json_number(double value, std::array<char, JSON_NUMBER_CHARS>& out) {
    char* const first = out.data();
    char* const last = first + out.size();
    if (value == 0) {
        *first = '0';
        return 1;
    }
    // Integral values below 2^53 are their own shortest digits, written out in full.
    constexpr double EXACT = 9007199254740992.0;
    if (value > -EXACT && value < EXACT && value == std::trunc(value)) {
        return static_cast<std::size_t>(
            std::to_chars(first, last, static_cast<std::int64_t>(value)).ptr - first);
    }
    const ShortestDecimal d = shortest_decimal(value);
    const char* digits = d.digits.data();
    const int k = d.count;
    const int n = d.point;
    char* p = first;
    const auto put = [&](const char* from, int count) { p = std::copy_n(from, count, p); };
    const auto zeros = [&](int count) { p = std::fill_n(p, count, '0'); };
    if (d.negative) {
        *p++ = '-';
    }
    // Digits 15 with point 4 become 1500.
    if (k <= n && n <= 21) {
        put(digits, k);
        zeros(n - k);
    } else if (0 < n && n <= 21) {
        put(digits, n);
        *p++ = '.';
        put(digits + n, k - n);
    } else if (-6 < n && n <= 0) {
        *p++ = '0';
        *p++ = '.';
        // Digits 15 with point -2 become 0.0015.
        zeros(-n);
        put(digits, k);
    } else {
        *p++ = digits[0];
        if (k > 1) {
            *p++ = '.';
            put(digits + 1, k - 1);
        }
        *p++ = 'e';
        *p++ = n - 1 >= 0 ? '+' : '-';
        // The sign is already written, so the magnitude follows: 1e21 has point 22 and ends in
        // e+21.
        p = std::to_chars(p, last, std::abs(n - 1)).ptr;
    }
    return static_cast<std::size_t>(p - first);
}

}  // namespace quorvelin::core::detail
