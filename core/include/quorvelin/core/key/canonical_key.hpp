#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvelin/core/error/key_error.hpp"
#include "quorvelin/core/error/key_type.hpp"

namespace quorvelin::core {

// Bounds a canonical encoding, a text or byte key's payload, a string read by the
// parser and an integer magnitude built from decimal text. Equal is accepted.
inline constexpr std::uint64_t MAX_CANONICAL_KEY_BYTES = 1048576;

namespace application_keys {
// The absolute value as minimal big-endian bytes (empty for zero); `negative` is never
// set with an empty magnitude. While a key is being built from text the magnitude may be
// longer than a signed 64-bit value allows; the encoder refuses it.
struct Integer {
    std::vector<std::uint8_t> magnitude;
    bool negative = false;
    bool operator==(const Integer&) const = default;
};
struct Text {
    std::string text;  // valid UTF-8
    bool operator==(const Text&) const = default;
};
struct Bytes {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Bytes&) const = default;
};
}  // namespace application_keys

// A typed application key.
using ApplicationKey =
    std::variant<application_keys::Integer, application_keys::Text, application_keys::Bytes>;

KeyType application_key_type(const ApplicationKey& key);

// An application key as one deterministic, preferred-form CBOR item.
struct CanonicalKey {
    std::vector<std::uint8_t> encoded;
    // The caller's byte key, kept only when the key was built for ByteKeyOrHash.
    std::optional<std::vector<std::uint8_t>> raw_bytes;
    KeyType key_type = KeyType::Bytes;
};

std::expected<std::vector<std::uint8_t>, KeyError> encode_canonical_key(const ApplicationKey& key);

// A typed key given as raw bytes: integers as signed decimal text, text as UTF-8, bytes
// as they are.
std::expected<CanonicalKey, KeyError> canonical_key_from_application_key(
    KeyType key_type, KeySpec key_spec, std::span<const std::uint8_t> key);

std::expected<CanonicalKey, KeyError> canonical_key_from_bytes(std::vector<std::uint8_t> key);

std::expected<ApplicationKey, KeyError> parse_integer_key_text(std::string_view text);

// Accepts exactly the encodings that encode_canonical_key produces.
std::expected<ApplicationKey, KeyError> parse_canonical_key(std::span<const std::uint8_t> bytes);
// What parse_canonical_key accepts and refuses, the same errors, without building the key.
std::expected<KeyType, KeyError> canonical_key_type(std::span<const std::uint8_t> bytes);

// Building blocks, exposed for the item-ID derivation and for tests.
void write_cbor_head(std::vector<std::uint8_t>& out, std::uint8_t major_type,
                     std::uint64_t argument);
__extension__ std::vector<std::uint8_t> integer_key_magnitude_bytes(unsigned __int128 value);
application_keys::Integer trim_integer_key_bytes(bool negative,
                                                 std::span<const std::uint8_t> bytes);

// A parser position over the whole input.
struct CanonicalKeyCursor {
    std::span<const std::uint8_t> bytes;
    std::uint64_t position = 0;
};
// Takes `length` payload bytes from the cursor and advances it.
std::expected<std::span<const std::uint8_t>, KeyError> read_canonical_key_string(
    CanonicalKeyCursor& cursor, std::uint64_t length);

}  // namespace quorvelin::core
