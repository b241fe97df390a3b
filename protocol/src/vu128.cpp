#include "quorvelin/protocol/vu128.hpp"

#include <bit>

namespace quorvelin::protocol {

namespace {

// Total encoded length announced by the first byte; 0 for the out-of-range bytes F8..FF.
std::size_t announced_length(std::uint8_t first) {
    if (first < 0x80)
        return 1;
    if (first < 0xC0)
        return 2;
    if (first < 0xE0)
        return 3;
    if (first < 0xF0)
        return 4;
    if (first < 0xF8)
        return static_cast<std::size_t>(first & 0x07) + 2;
    return 0;
}

// Total encoded length of `v`: the shortest form that holds it, the one the encoder uses.
std::size_t shortest_length(std::uint64_t v) {
    if (v <= 0x7F)
        return 1;
    if (v <= 0x3FFF)
        return 2;
    if (v <= 0x1FFFFF)
        return 3;
    if (v <= 0xFFFFFFF)
        return 4;
    return static_cast<std::size_t>((std::bit_width(v) + 7) / 8) + 1;
}

std::uint64_t read_le(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

void write_le(std::uint64_t value, std::span<std::uint8_t> out) {
    for (auto& byte : out) {
        byte = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

}  // namespace

Vu128Encoding encode_vu128(std::uint64_t v) {
    Vu128Encoding out;
    auto& b = out.bytes;
    const std::size_t length = shortest_length(v);
    out.length = static_cast<std::uint8_t>(length);
    switch (length) {
        case 1:
            b[0] = static_cast<std::uint8_t>(v);
            break;
        case 2:
            b[0] = static_cast<std::uint8_t>(0x80 | (v & 0x3F));
            write_le(v >> 6, std::span(b).subspan(1, 1));
            break;
        case 3:
            b[0] = static_cast<std::uint8_t>(0xC0 | (v & 0x1F));
            write_le(v >> 5, std::span(b).subspan(1, 2));
            break;
        case 4:
            b[0] = static_cast<std::uint8_t>(0xE0 | (v & 0x0F));
            write_le(v >> 4, std::span(b).subspan(1, 3));
            break;
        default:
            // The value's own bytes follow, their count in the first byte.
            b[0] = static_cast<std::uint8_t>(0xF0 + (length - 2));
            write_le(v, std::span(b).subspan(1, length - 1));
            break;
    }
    return out;
}

Incremental<DecodedVu128> decode_vu128(std::span<const std::uint8_t> input,
                                       std::string_view context) {
    if (input.empty())
        return std::nullopt;
    const std::uint8_t first = input[0];
    const std::size_t length = announced_length(first);
    if (length == 0)
        return std::unexpected(protocol_errors::VaruintOverflow{context});
    if (input.size() < length)
        return std::nullopt;
    // Every one-byte encoding is canonical; most values on the wire are that small.
    if (length == 1)
        return DecodedVu128{first, 1};

    const auto encoded = input.first(length);
    std::uint64_t value = 0;
    switch (length) {
        case 1:
            value = first;
            break;
        case 2:
            value = (first & 0x3Fu) | (read_le(encoded.subspan(1)) << 6);
            break;
        case 3:
            value = (first & 0x1Fu) | (read_le(encoded.subspan(1)) << 5);
            break;
        case 4:
            value = (first & 0x0Fu) | (read_le(encoded.subspan(1)) << 4);
            break;
        default:
            value = read_le(encoded.subspan(1));
            break;
    }
    // Canonical means byte for byte what the encoder produces for this value: the bytes
    // of a form follow from its value, so that is the form the encoder picks for it.
    if (shortest_length(value) != length || (length > 4) != (first >= 0xF0)) {
        return std::unexpected(protocol_errors::NonCanonicalVaruint{context});
    }
    return DecodedVu128{value, length};
}

}  // namespace quorvelin::protocol
