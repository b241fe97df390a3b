#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

namespace quorvelin::protocol::test {

using Bytes = std::vector<std::uint8_t>;

// n bytes counting up from `first`, wrapping at 256.
inline Bytes iota_bytes(std::size_t n, std::uint8_t first = 0) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

inline Bytes copy(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace quorvelin::protocol::test
