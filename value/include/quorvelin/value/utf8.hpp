#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorvelin::value {

// Strict UTF-8 (RFC 3629): shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// The first ill-formed sequence: where it starts, and the length of its maximal invalid
// subpart, or nothing when the bytes end inside a sequence that could still be completed.
struct Utf8Fault {
    std::size_t index;
    std::optional<std::size_t> length;
    bool operator==(const Utf8Fault&) const = default;
};
std::optional<Utf8Fault> first_utf8_fault(std::span<const std::uint8_t> bytes);
// "invalid utf-8 sequence of {length} bytes from index {index}", or for a cut sequence
// "incomplete utf-8 byte sequence from index {index}".
std::string fmt_utf8_fault(const Utf8Fault& fault);

// The bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace quorvelin::value
