/*
 * Scans raw JSON text for integers to refuse: those beyond the range of a finite double and those
 * whose digits do not match the double they read as. prescan_json_integers skips strings, cuts out
 * each token that starts with a digit or minus and asks check_token; the first refusal ends the
 * scan. It does not validate JSON, so malformed tokens are mostly left to the parser.
 */
#include "json_integer_prescan.hpp"

#include <charconv>
#include <cmath>

#include "json_number.hpp"
#include "quorvelin/value/utf8.hpp"

namespace quorvelin::core::detail {

namespace {

// Other bytes stay in the token: `1:2` is one token, which check_token then leaves to the parser.
bool ends_token(std::uint8_t byte) {
    switch (byte) {
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case ' ':
        case ',':
        case '}':
        case ']':
            return true;
        default:
            return false;
    }
}

// Only `a` is folded to lower case, so `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

// nullopt: the token is left for the parser; else the verdict (empty view: it passes).
std::optional<std::string_view> check_token(std::string_view token) {
    if (token.find_first_of(".eE") != std::string_view::npos) {
        return std::nullopt;
    }
    // front() needs a non-empty token; the scan guarantees one, since its first byte is a digit or
    // minus.
    const bool negative = token.front() == '-';
    const std::string_view body = negative ? token.substr(1) : token;
    if (iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan")) {
        return JSON_NUMBER_NOT_FINITE;
    }
    if (body.empty() || body.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, ec] =
        std::from_chars(token.data(), token.data() + token.size(), value, std::chars_format::fixed);
    if (end != token.data() + token.size()) {
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range || !std::isfinite(value)) {
        return JSON_NUMBER_NOT_FINITE;
    }
    // For example, 9007199254740993 (2^53 + 1) has no double of its own and reads as
    // 9007199254740992.
    if (!is_shortest_integer_literal(value, token)) {
        return JSON_INTEGER_NOT_EXACT;
    }
    return std::string_view{};
}

}  // namespace

std::optional<std::string_view> prescan_json_integers(std::span<const std::uint8_t> text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const std::uint8_t byte = text[i];
        if (byte == '"') {
            // A backslash skips the byte after it, so an escaped quote does not end the string. In
            // an unterminated string `i` may pass `n`, which simply ends the outer loop.
            for (++i; i < n && text[i] != '"'; ++i) {
                if (text[i] == '\\') {
                    ++i;
                }
            }
            ++i;
            continue;
        }
        if (byte != '-' && (byte < '0' || byte > '9')) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < n && !ends_token(text[i])) {
            ++i;
        }
        const auto token = text.subspan(start, i - start);
        if (!value::is_valid_utf8(token)) {
            continue;
        }
        const auto verdict =
            check_token({reinterpret_cast<const char*>(token.data()), token.size()});
        // No verdict and an empty one both let the scan go on.
        if (verdict && !verdict->empty()) {
            return verdict;
        }
    }
    return std::nullopt;
}

}  // namespace quorvelin::core::detail
