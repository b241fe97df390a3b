#pragma once

// Keys that all share one digest of the standard library's unkeyed string hash, whatever
// its seed, for tests and benchmarks of hash flooding.
//
// libstdc++ hashes each 8-byte word w into its state as h = (h ^ f(w)) * M, where
// f(w) = s(w * M) * M and s(x) = x ^ (x >> 47), with M odd. Since (x ^ 2^63) * M equals
// (x * M) ^ 2^63, two consecutive words whose f differ in the top bit only, each way,
// leave the state unchanged: the 16-byte blocks (a1, a2) and (b1, b2) with
// f(bi) = f(ai) ^ 2^63 are interchangeable. k such blocks give 2^k keys of 16k bytes.

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/value/utf8.hpp"

namespace quorvelin::test_support {

inline constexpr std::uint64_t MURMUR_M = 0xc6a4a7935bd1e995ULL;

inline std::uint64_t murmur_word(std::uint64_t w) {
    const std::uint64_t x = w * MURMUR_M;
    return (x ^ (x >> 47)) * MURMUR_M;
}

inline std::uint64_t murmur_word_inverse(std::uint64_t y) {
    std::uint64_t inverse = MURMUR_M;  // Newton's iteration for M^-1 mod 2^64
    for (int i = 0; i < 6; ++i) {
        inverse *= 2 - MURMUR_M * inverse;
    }
    const std::uint64_t x = y * inverse;
    return (x ^ (x >> 47)) * inverse;
}

// Valid UTF-8 on its own, so that words can be strung together into text keys.
inline bool utf8_word(std::uint64_t w) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(w >> (8 * i));
    }
    return value::is_valid_utf8(std::span<const std::uint8_t>(bytes));
}

// Printable ASCII other than quotation mark and backslash.
inline std::uint64_t random_plain_word(std::mt19937_64& random) {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) {
        std::uint64_t c = 0;
        do {
            c = 0x20 + random() % 0x5f;
        } while (c == '"' || c == '\\');
        w |= c << (8 * i);
    }
    return w;
}

inline std::string word_text(std::uint64_t w) {
    std::string text(8, '\0');
    for (int i = 0; i < 8; ++i) {
        text[static_cast<std::size_t>(i)] = static_cast<char>(w >> (8 * i));
    }
    return text;
}

// 2^k distinct UTF-8 keys of 16k bytes (control characters among them) with one
// libstdc++ hash.
inline std::vector<std::string> colliding_keys(int k, std::uint64_t seed = 1) {
    std::mt19937_64 random(seed);
    // Each block's two interchangeable forms.
    std::vector<std::string> forms[2];
    for (int block = 0; block < k; ++block) {
        std::string form[2];
        for (int word = 0; word < 2; ++word) {
            std::uint64_t a = 0;
            std::uint64_t b = 0;
            do {
                a = random_plain_word(random);
                b = murmur_word_inverse(murmur_word(a) ^ (std::uint64_t{1} << 63));
            } while (!utf8_word(b));
            form[0] += word_text(a);
            form[1] += word_text(b);
        }
        forms[0].push_back(form[0]);
        forms[1].push_back(form[1]);
    }
    std::vector<std::string> keys;
    keys.reserve(std::size_t{1} << k);
    for (std::uint64_t choice = 0; choice < (std::uint64_t{1} << k); ++choice) {
        std::string key;
        for (int block = 0; block < k; ++block) {
            key += forms[(choice >> block) & 1][static_cast<std::size_t>(block)];
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

// As many distinct printable keys of the same length, for comparison.
inline std::vector<std::string> random_keys(int k, std::uint64_t seed = 2) {
    std::mt19937_64 random(seed);
    std::vector<std::string> keys;
    keys.reserve(std::size_t{1} << k);
    for (std::uint64_t i = 0; i < (std::uint64_t{1} << k); ++i) {
        std::string key;
        for (int word = 0; word < 2 * k; ++word) {
            key += word_text(random_plain_word(random));
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

// A JSON string literal of `text`.
inline std::string json_quoted(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == '"' || c == '\\') {
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + '"';
}

}  // namespace quorvelin::test_support
