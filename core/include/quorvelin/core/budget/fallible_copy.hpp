#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvelin::core {

// A copy of a caller's `length` bytes at `data`, or nothing when that much memory cannot
// be had. The caller's pointer is only read once the buffer exists.
template <class Bytes = std::vector<std::uint8_t>>
std::optional<Bytes> try_copy_bytes(const std::uint8_t* data, std::size_t length) {
    try {
        Bytes copy(length);
        if (length != 0) {
            std::copy(data, data + length, copy.begin());
        }
        return copy;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return std::nullopt;
}

}  // namespace quorvelin::core
