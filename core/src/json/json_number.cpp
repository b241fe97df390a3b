#include "json_number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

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
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
    result.point = exponent + 1;
    return result;
}

bool is_shortest_integer_literal(double value, std::string_view literal) {
    const bool negative = literal.starts_with('-');
    std::string_view digits = literal.substr(negative ? 1 : 0);
    digits.remove_prefix(std::min(digits.size(), digits.find_first_not_of('0')));
    if (value == 0) {
        return digits.empty();
    }
    const ShortestDecimal d = shortest_decimal(value);
    const auto count = static_cast<std::size_t>(d.count);
    if (d.negative != negative || d.point < d.count ||
        digits.size() != static_cast<std::size_t>(d.point)) {
        return false;
    }
    return digits.substr(0, count) == std::string_view(d.digits.data(), count) &&
           digits.find_first_not_of('0', count) == std::string_view::npos;
}

std::string format_json_number(double value) {
    if (value == 0) {
        return "0";
    }
    const ShortestDecimal d = shortest_decimal(value);
    const std::string digits(d.digits.data(), static_cast<std::size_t>(d.count));
    const int k = d.count;
    const int n = d.point;
    std::string out = d.negative ? "-" : "";
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out += digits.substr(0, static_cast<std::size_t>(n));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += n - 1 >= 0 ? '+' : '-';
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

}  // namespace quorvelin::core::detail
