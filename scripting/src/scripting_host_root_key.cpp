/*
 * Decodes the root key from the build's hex setting during compilation and hands out a view of the
 * resulting 32 bytes.
 */
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quorvelin/scripting/python_client.hpp"

#ifndef QUORVELIN_SCRIPTING_HOST_ROOT_KEY
#error "the build passes the scripting host's root key (SCRIPTING_HOST_ROOT_KEY)"
#endif

namespace quorvelin::scripting {
namespace {

constexpr std::uint8_t hex_digit(char digit) {
    if (digit >= '0' && digit <= '9') {
        return static_cast<std::uint8_t>(digit - '0');
    }
    if (digit >= 'a' && digit <= 'f') {
        return static_cast<std::uint8_t>(digit - 'a' + 10);
    }
    if (digit >= 'A' && digit <= 'F') {
        return static_cast<std::uint8_t>(digit - 'A' + 10);
    }
    // Reaching a throw during constant evaluation is a compile error, so this text shows up in the
    // build and not at run time.
    throw "SCRIPTING_HOST_ROOT_KEY holds a character that is not a hex digit";
}

// The first digit of a pair is the high half: "aF" gives 10 * 16 + 15 = 175. The length check
// keeps the last index, 63, in range.
constexpr std::array<std::uint8_t, 32> parse_root_key(std::string_view hex) {
    if (hex.size() != 64) {
        throw "SCRIPTING_HOST_ROOT_KEY must be 64 hex digits";
    }
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] =
            static_cast<std::uint8_t>((hex_digit(hex[2 * i]) << 4) | hex_digit(hex[2 * i + 1]));
    }
    return key;
}

// Checked while compiling: a malformed setting does not build.
constexpr std::array<std::uint8_t, 32> kRootKey = parse_root_key(QUORVELIN_SCRIPTING_HOST_ROOT_KEY);

}  // namespace

// The view refers to static storage, so it stays valid for callers.
std::span<const std::uint8_t, 32> scripting_host_root_key() {
    return kRootKey;
}

}  // namespace quorvelin::scripting
