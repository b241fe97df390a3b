/*
 * Packs protection, compression and payload format into one selector byte and unpacks it again,
 * refusing codes it does not know. It also reads the variable-length integers of an envelope
 * header and turns decoder failures into value errors. The packing and parsing functions must
 * agree on the bit positions.
 */
#include "quorvelin/core/value_format/value_selector.hpp"

#include "quorvelin/protocol/vu128.hpp"

namespace quorvelin::core {

std::uint8_t protection_code(ProtectionProfile profile) {
    switch (profile) {
        case ProtectionProfile::Unprotected:
            return 0;
        case ProtectionProfile::Robust:
            return 1;
        case ProtectionProfile::Compact:
            return 2;
    }
    // A value outside the enum maps to 3, the one two-bit code that the parser rejects.
    return 3;
}

// Bits 0-1 hold protection, 2-3 compression, 4-5 format, and 6-7 must be zero. Byte 0x15 gives
// Robust with compression code 1 and format code 1.
std::expected<ValueSelector, ValueError> parse_value_selector(std::uint8_t byte) {
    ValueSelector selector;
    if ((byte & 0xC0) != 0)
        return std::unexpected(value_errors::UnsupportedSelector{byte});
    switch (byte & 0x03) {
        case 0:
            selector.profile = ProtectionProfile::Unprotected;
            break;
        case 1:
            selector.profile = ProtectionProfile::Robust;
            break;
        case 2:
            selector.profile = ProtectionProfile::Compact;
            break;
        default:
            return std::unexpected(value_errors::UnsupportedSelector{byte});
    }
    const auto compression = static_cast<std::uint8_t>((byte >> 2) & 0x03);
    // The range check is what makes the cast below valid. The error holds the two-bit code, not
    // the whole byte: 0x08 is reported as 2.
    if (compression > 1)
        return std::unexpected(value_errors::UnsupportedCompression{compression});
    selector.compression = static_cast<ValueCompression>(compression);
    const auto format = static_cast<std::uint8_t>((byte >> 4) & 0x03);
    if (format > 1)
        return std::unexpected(value_errors::UnsupportedPayloadFormat{format});
    selector.format = static_cast<PayloadFormat>(format);
    return selector;
}

// The inverse of the parser: format 1, compression 1 and Robust give 16 + 4 + 1 = 21. The enum
// values of compression and format are the stored codes, so renumbering them changes the format.
std::uint8_t value_selector_byte(const ValueSelector& selector) {
    return static_cast<std::uint8_t>((static_cast<std::uint8_t>(selector.format) << 4) |
                                     (static_cast<std::uint8_t>(selector.compression) << 2) |
                                     protection_code(selector.profile));
}

std::expected<EnvelopeVu128, ValueError> read_envelope_vu128(std::span<const std::uint8_t> bytes,
                                                             std::string_view field) {
    if (bytes.empty()) {
        return std::unexpected(value_errors::InvalidVu128{field, "field is truncated"});
    }
    const auto decoded = protocol::decode_vu128(bytes, field);
    if (!decoded) {
        // A number written in a longer form than needed gets its own message, since the bytes are
        // complete but not acceptable.
        if (decoded.error().kind() == protocol::ProtocolErrorKind::NonCanonicalVaruint) {
            return std::unexpected(value_errors::InvalidVu128{field, "field is not canonical"});
        }
        return std::unexpected(value_errors::InvalidVu128{field, "field is truncated or overlong"});
    }
    // Decoding can succeed without producing a value, so this must be tested before the value is
    // read.
    if (!decoded->has_value()) {
        return std::unexpected(value_errors::InvalidVu128{field, "field is truncated or overlong"});
    }
    return EnvelopeVu128{(*decoded)->value, (*decoded)->length};
}

}  // namespace quorvelin::core
