#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "quorvelin/core/error/protection_profile.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/core/value_format/value_codec.hpp"

namespace quorvelin::core {

inline constexpr std::uint8_t VALUE_FORMAT_VERSION = 1;

// How a payload is to be read once opened.
enum class PayloadFormat : std::uint8_t { OpaqueBytes = 0, StructuredValue = 1 };

// The selector byte: protection code in bits 0-1 (Robust 1, Compact 2), compression in
// bits 2-3, payload format in bits 4-5, bits 6-7 zero.
struct ValueSelector {
    ProtectionProfile profile = ProtectionProfile::Unprotected;
    ValueCompression compression = ValueCompression::Uncompressed;
    PayloadFormat format = PayloadFormat::OpaqueBytes;
    bool operator==(const ValueSelector&) const = default;
};

std::expected<ValueSelector, ValueError> parse_value_selector(std::uint8_t byte);
std::uint8_t value_selector_byte(const ValueSelector& selector);
// The selector's protection code of a profile (its numbering differs from the profile's).
std::uint8_t protection_code(ProtectionProfile profile);

struct EnvelopeVu128 {
    std::uint64_t value;
    std::size_t length;
    bool operator==(const EnvelopeVu128&) const = default;
};

inline constexpr std::string_view ENVELOPE_VERSION_FIELD = "value envelope version";
inline constexpr std::string_view ENVELOPE_KEY_ID_FIELD = "value key ID";

// One canonical vu128 at the start of `bytes`; `field` names it in InvalidVu128.
std::expected<EnvelopeVu128, ValueError> read_envelope_vu128(std::span<const std::uint8_t> bytes,
                                                             std::string_view field);

}  // namespace quorvelin::core
