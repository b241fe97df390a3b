#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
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

// A copy of a caller's argument, or the text that refuses it: length 0 is empty and the
// pointer is not read; a NULL pointer with a length is refused (null_pointer_refusal); a
// length the memory cannot hold is refused rather than ending the process. The caller's
// pointer is only read once the copy's buffer exists.
template <class Bytes = std::vector<std::uint8_t>>
std::expected<Bytes, std::string> copy_caller_buffer(const std::uint8_t* pointer,
                                                     std::size_t length, std::string_view label,
                                                     NullPointerText text) {
    if (auto refused = null_pointer_refusal(pointer, length, label, text)) {
        return std::unexpected(std::move(*refused));
    }
    try {
        Bytes copy(length);
        if (length != 0) {
            std::copy(pointer, pointer + length, copy.begin());
        }
        return copy;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return std::unexpected(allocation_refusal(length, label));
}

}  // namespace quorvelin::core
