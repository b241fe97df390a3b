#include "quorvelin/value/utf8.hpp"

#include <cstddef>
#include <format>
#include <string_view>

namespace quorvelin::value {

namespace {

// The sequence that starts at bytes[i]: its length by the lead byte (0 when the byte starts
// none) and how many of its bytes are well formed (at least 1). When `valid` < `length`,
// bytes[i, i + valid) is one maximal invalid subpart.
struct Sequence {
    std::size_t length = 0;
    std::size_t valid = 1;
};

Sequence scan_sequence(std::span<const std::uint8_t> bytes, std::size_t i) {
    const std::uint8_t lead = bytes[i];
    Sequence sequence;
    std::uint8_t low = 0x80;  // the range of the second byte; later bytes are 80..BF
    std::uint8_t high = 0xBF;
    if (lead < 0x80) {
        sequence.length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        sequence.length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        sequence.length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        sequence.length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    }
    while (sequence.valid < sequence.length && i + sequence.valid < bytes.size()) {
        const std::uint8_t next = bytes[i + sequence.valid];
        if (next < low || next > high) {
            break;
        }
        ++sequence.valid;
        low = 0x80;
        high = 0xBF;
    }
    return sequence;
}

}  // namespace

std::optional<Utf8Fault> first_utf8_fault(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const Sequence sequence = scan_sequence(bytes, i);
        if (sequence.valid != sequence.length) {
            const bool cut = sequence.length != 0 && i + sequence.valid == bytes.size();
            return Utf8Fault{i, cut ? std::nullopt : std::optional(sequence.valid)};
        }
        i += sequence.length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    return !first_utf8_fault(bytes);
}

std::string fmt_utf8_fault(const Utf8Fault& fault) {
    if (!fault.length) {
        return std::format("incomplete utf-8 byte sequence from index {}", fault.index);
    }
    return std::format("invalid utf-8 sequence of {} bytes from index {}", *fault.length,
                       fault.index);
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Sequence sequence = scan_sequence(bytes, i);
        if (sequence.valid == sequence.length) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), sequence.length);
        } else {
            out += REPLACEMENT;
        }
        i += sequence.valid;
    }
    return out;
}

}  // namespace quorvelin::value
