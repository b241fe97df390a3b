#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::core {

// How an interface words a NULL pointer that comes with a non-zero length. The C interface
// and the scripting host each keep the text their callers already know.
enum class NullPointerText : std::uint8_t {
    IsNullForBytes,  // "{label} pointer is null for {length} bytes"
    MustNotBeNull,   // "{label} pointer must not be null for a non-empty buffer"
};

// The refusal of a caller's (pointer, length) argument named `label` whose pointer is NULL
// with a length; nothing when it may be read (length 0 is empty whatever the pointer).
std::optional<std::string> null_pointer_refusal(const std::uint8_t* pointer, std::size_t length,
                                                std::string_view label, NullPointerText text);

// "failed to allocate {length} bytes for {label}".
std::string allocation_refusal(std::size_t length, std::string_view label);

// A caller's (pointer, length) argument as bytes that may be read, or its null-pointer
// refusal: what to check before anything is charged for the argument.
std::expected<std::span<const std::uint8_t>, std::string> readable_caller_bytes(
    const std::uint8_t* pointer, std::size_t length, std::string_view label, NullPointerText text);

// A copy of bytes readable_caller_bytes gave, or the text that refuses it: a length the memory
// cannot hold is refused rather than ending the process. The caller's bytes are only read
// once the copy's buffer exists.
template <class Bytes = std::vector<std::uint8_t>>
std::expected<Bytes, std::string> copy_caller_buffer(std::span<const std::uint8_t> bytes,
                                                     std::string_view label) {
    try {
        Bytes copy(bytes.size());
        std::ranges::copy(bytes, copy.begin());
        return copy;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return std::unexpected(allocation_refusal(bytes.size(), label));
}

// A copy of a caller's argument, or the text that refuses it: length 0 is empty and the
// pointer is not read; a NULL pointer with a length is refused (null_pointer_refusal), and
// so is a length the memory cannot hold.
template <class Bytes = std::vector<std::uint8_t>>
std::expected<Bytes, std::string> copy_caller_buffer(const std::uint8_t* pointer,
                                                     std::size_t length, std::string_view label,
                                                     NullPointerText text) {
    auto bytes = readable_caller_bytes(pointer, length, label, text);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    return copy_caller_buffer<Bytes>(*bytes, label);
}

}  // namespace quorvelin::core
