#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "quorvelin/protocol/limits.hpp"
#include "quorvelin/protocol/protocol_error.hpp"

namespace quorvelin::protocol {

// The result of reading a prefix of a byte stream: an error, "incomplete" (an empty
// optional: more bytes are needed), or the parsed value.
template <class T>
using Incremental = std::expected<std::optional<T>, ProtocolError>;

struct Vu128Encoding {
    std::array<std::uint8_t, VU128_MAX_LEN> bytes{};
    std::uint8_t length = 0;

    std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
};

struct DecodedVu128 {
    std::uint64_t value;
    std::size_t length;
    bool operator==(const DecodedVu128&) const = default;
};

Vu128Encoding encode_vu128(std::uint64_t value);

// Reads one canonical vu128 from the start of `input`. `context` must outlive the
// error (a string literal naming the integer being read).
Incremental<DecodedVu128> decode_vu128(std::span<const std::uint8_t> input,
                                       std::string_view context);

}  // namespace quorvelin::protocol
