/*
 * Renders a value error in two forms: a sentence for people and a compact diagnostic made of the
 * kind's name plus the fields it carries. Both forms visit the error's variant with a set of
 * lambdas, one per alternative, and the diagnostic takes its leading name from the error's kind.
 * Nested parts are handed to other formatters: profiles, limit kinds and structured value errors
 * have their own, and 128-bit numbers go through a local decimal conversion. Nothing here changes
 * the error or keeps state.
 */
#include "quorvelin/core/error/value_error.hpp"

#include <array>
#include <format>

#include "error/overloaded.hpp"

namespace quorvelin::core {

namespace ve = value_errors;

namespace {

// std::format has no portable 128-bit integer support.
std::string decimal(Uint128 value) {
    // The largest 128-bit value, 2^128 - 1, has 39 decimal digits, so 40 characters always
    // suffice. No terminator is stored, since the result is built from a pointer and a length.
    std::array<char, 40> digits{};
    // Starts one past the end because digits come out lowest first and are written backwards. For
    // 305, '5' lands at index 39, '0' at 38 and '3' at 37.
    std::size_t at = digits.size();
    // The test comes after the body so that zero still yields one digit, "0", rather than an empty
    // string.
    do {
        // The remainder is at most 9, so narrowing it to int loses nothing and keeps the character
        // arithmetic out of 128-bit types.
        digits[--at] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    // Copies just the part that was filled: for 305, `at` is 37 and the length is 3. The copy is
    // needed because the buffer ends with this call.
    return std::string(digits.data() + at, digits.size() - at);
}

}  // namespace

// The names match the enumerators exactly and start every text from value_error_debug, so renaming
// one changes that output. The views refer to string literals and never dangle.
std::string_view value_error_kind_name(ValueErrorKind kind) {
    switch (kind) {
        case ValueErrorKind::InvalidCompressionLevel:
            return "InvalidCompressionLevel";
        case ValueErrorKind::InvalidNamespace:
            return "InvalidNamespace";
        case ValueErrorKind::InvalidItemIdLength:
            return "InvalidItemIdLength";
        case ValueErrorKind::InvalidEncryptionConfiguration:
            return "InvalidEncryptionConfiguration";
        case ValueErrorKind::InvalidValueKeyId:
            return "InvalidValueKeyId";
        case ValueErrorKind::InvalidValueKey:
            return "InvalidValueKey";
        case ValueErrorKind::ValueKeyIdRebound:
            return "ValueKeyIdRebound";
        case ValueErrorKind::KeyUnavailable:
            return "KeyUnavailable";
        case ValueErrorKind::Authentication:
            return "Authentication";
        case ValueErrorKind::Encryption:
            return "Encryption";
        case ValueErrorKind::Entropy:
            return "Entropy";
        case ValueErrorKind::ProtectionRequired:
            return "ProtectionRequired";
        case ValueErrorKind::EncryptionRequired:
            return "EncryptionRequired";
        case ValueErrorKind::EncryptionKeyRequired:
            return "EncryptionKeyRequired";
        case ValueErrorKind::ProtectionProfileMismatch:
            return "ProtectionProfileMismatch";
        case ValueErrorKind::EncryptionProfileMismatch:
            return "EncryptionProfileMismatch";
        case ValueErrorKind::UnsupportedVersion:
            return "UnsupportedVersion";
        case ValueErrorKind::CallerOwnedV0Required:
            return "CallerOwnedV0Required";
        case ValueErrorKind::TruncatedEnvelope:
            return "TruncatedEnvelope";
        case ValueErrorKind::InvalidEncodedValue:
            return "InvalidEncodedValue";
        case ValueErrorKind::TruncatedProtectedBody:
            return "TruncatedProtectedBody";
        case ValueErrorKind::UnsupportedSelector:
            return "UnsupportedSelector";
        case ValueErrorKind::UnsupportedCompression:
            return "UnsupportedCompression";
        case ValueErrorKind::UnsupportedEncryption:
            return "UnsupportedEncryption";
        case ValueErrorKind::UnsupportedPayloadFormat:
            return "UnsupportedPayloadFormat";
        case ValueErrorKind::UnsupportedSerialization:
            return "UnsupportedSerialization";
        case ValueErrorKind::ExpectedOpaqueBytes:
            return "ExpectedOpaqueBytes";
        case ValueErrorKind::ExpectedStructuredValue:
            return "ExpectedStructuredValue";
        case ValueErrorKind::UnsupportedStructuredValue:
            return "UnsupportedStructuredValue";
        case ValueErrorKind::InvalidJson:
            return "InvalidJson";
        case ValueErrorKind::NonCanonicalJson:
            return "NonCanonicalJson";
        case ValueErrorKind::Structured:
            return "Structured";
        case ValueErrorKind::ResourceLimit:
            return "ResourceLimit";
        case ValueErrorKind::EncodedValueTooLarge:
            return "EncodedValueTooLarge";
        case ValueErrorKind::DecodedValueTooLarge:
            return "DecodedValueTooLarge";
        case ValueErrorKind::Allocation:
            return "Allocation";
        case ValueErrorKind::InvalidVu128:
            return "InvalidVu128";
        case ValueErrorKind::Zstandard:
            return "Zstandard";
        case ValueErrorKind::DecompressedLength:
            return "DecompressedLength";
        case ValueErrorKind::ExpectedRawValue:
            return "ExpectedRawValue";
    }
    // Fallback for a kind value outside the enumerators; it keeps value_error_debug able to print
    // something.
    return "Unknown";
}

// Builds the readable sentence. There is deliberately no catch-all lambda in the set: an
// alternative added to the variant without its own text fails to compile instead of getting a
// vague message.
std::string fmt_value_error(const ValueError& error) {
    using S = std::string;
    // std::visit requires the same return type from every lambda, which is why fixed texts are
    // wrapped in S: a bare literal would return const char* and not match the std::string from
    // std::format.
    return std::visit(
        detail::Overloaded{
            [](const ve::InvalidCompressionLevel& e) {
                return std::format("Zstandard level {} is outside the supported range", e.level);
            },
            [](const ve::InvalidNamespace&) {
                return S("namespace ID must be a positive server-assigned identity");
            },
            [](const ve::InvalidItemIdLength& e) {
                // Only the actual length comes from the error. The 32 is part of the text, so it
                // must be updated by hand if the item ID limit ever changes.
                return std::format("Item ID contains {} bytes; maximum is 32", e.actual);
            },
            [](const ve::InvalidEncryptionConfiguration&) {
                return S("protected value codecs require Compact or Robust encryption");
            },
            [](const ve::InvalidValueKeyId& e) {
                return std::format("invalid value key ID {}", e.key_id);
            },
            [](const ve::InvalidValueKey&) { return S("value keys must not be all zero"); },
            [](const ve::ValueKeyIdRebound& e) {
                return std::format("value key ID {}, was already assigned different key material",
                                   e.key_id);
            },
            [](const ve::KeyUnavailable& e) {
                return std::format("value key unavailable: {}", e.key_id);
            },
            [](const ve::Authentication&) { return S("value authentication failed"); },
            [](const ve::Encryption&) { return S("value encryption failed"); },
            [](const ve::Entropy& e) {
                // The message carried by the error is appended as it stands, after a fixed prefix
                // that tells where the failure arose.
                return std::format("operating-system entropy failed: {}", e.message);
            },
            [](const ve::ProtectionRequired&) {
                return S("client policy requires protected values");
            },
            [](const ve::EncryptionRequired&) {
                return S("client policy requires encrypted values");
            },
            [](const ve::EncryptionKeyRequired&) {
                return S("encrypted value requires a data protection key");
            },
            [](const ve::ProtectionProfileMismatch& e) {
                // Expected comes before actual, here and in the other mismatch texts; both are the
                // same type, so swapping the arguments would compile and mislead the reader.
                return std::format("value protection profile mismatch: expected {}, got {}",
                                   fmt_protection_profile(e.expected),
                                   fmt_protection_profile(e.actual));
            },
            [](const ve::EncryptionProfileMismatch& e) {
                return std::format("value encryption profile mismatch: expected {}, got {}",
                                   fmt_protection_profile(e.expected),
                                   fmt_protection_profile(e.actual));
            },
            [](const ve::UnsupportedVersion& e) {
                // The version is a 128-bit number, which has to become text through decimal before
                // std::format can place it.
                return std::format("unsupported value-format version {}", decimal(e.version));
            },
            [](const ve::CallerOwnedV0Required&) {
                return S("caller-owned version-0 value requires the explicit pass-through API");
            },
            [](const ve::TruncatedEnvelope&) { return S("value envelope is truncated"); },
            [](const ve::InvalidEncodedValue& e) {
                return std::format("invalid encoded value: {}", e.reason);
            },
            [](const ve::TruncatedProtectedBody&) {
                return S("protected value body is truncated");
            },
            [](const ve::UnsupportedSelector& e) {
                // The width of 4 counts the "0x" prefix, so there are at least two hex digits: 5
                // prints as 0x05 and 171 as 0xab.
                return std::format("unsupported value selector {:#04x}", e.selector);
            },
            [](const ve::UnsupportedCompression& e) {
                return std::format("unsupported value compression identifier {}", e.code);
            },
            [](const ve::UnsupportedEncryption& e) {
                return std::format("unsupported value encryption identifier {}", e.code);
            },
            [](const ve::UnsupportedPayloadFormat& e) {
                return std::format("unsupported value payload format identifier {}", e.code);
            },
            [](const ve::UnsupportedSerialization& e) {
                // Unlike the compression, encryption and payload format codes, this identifier is
                // 128 bits wide and so needs decimal.
                return std::format("unsupported value serialization identifier {}",
                                   decimal(e.identifier));
            },
            [](const ve::ExpectedOpaqueBytes&) { return S("formatted value is not OpaqueBytes"); },
            [](const ve::ExpectedStructuredValue&) {
                return S("formatted value is not StructuredValue-CBOR-v1");
            },
            [](const ve::UnsupportedStructuredValue&) {
                return S("structured value cannot be represented as the compatibility JSON view");
            },
            [](const ve::InvalidJson& e) {
                return std::format("invalid canonical JSON: {}", e.message);
            },
            [](const ve::NonCanonicalJson&) {
                return S("JSON payload is not canonical RFC 8785 JSON");
            },
            [](const ve::Structured& e) {
                // The inner error brings its own sentence, which follows the prefix;
                // value_error_debug uses the inner diagnostic form instead.
                return std::format("structured value failed validation: {}",
                                   value::fmt_structured_value_error(e.error));
            },
            [](const ve::ResourceLimit& e) {
                // The actual figure is printed as stored, with no subtraction: an EnvelopeBytes
                // limit of 100 with an actual of 130 reads "EnvelopeBytes limit 100 exceeded by
                // 130".
                return std::format("{} limit {} exceeded by {}", fmt_value_limit_kind(e.resource),
                                   e.limit, e.actual);
            },
            [](const ve::EncodedValueTooLarge& e) {
                // Size first, then the maximum: a size of 12 against a maximum of 10 reads "12
                // bytes exceeds 10".
                return std::format("encoded value is too large: {} bytes exceeds {}", e.size,
                                   e.maximum);
            },
            [](const ve::DecodedValueTooLarge& e) {
                return std::format("decoded value is too large: {} bytes exceeds {}", e.size,
                                   e.maximum);
            },
            [](const ve::Allocation& e) {
                return std::format("failed to allocate {} bytes", e.size);
            },
            [](const ve::InvalidVu128& e) {
                // The field name becomes the subject of the sentence, so field "length" with
                // reason "too long" reads "invalid length: too long". The error kind itself shows
                // only in the debug form.
                return std::format("invalid {}: {}", e.field, e.reason);
            },
            [](const ve::Zstandard& e) {
                // Names the failing step inside the sentence, so one alternative serves different
                // Zstandard operations.
                return std::format("Zstandard {} failed: {}", e.operation, e.message);
            },
            [](const ve::DecompressedLength& e) {
                return std::format("decompressed length mismatch: expected {}, got {}", e.expected,
                                   e.actual);
            },
            [](const ve::ExpectedRawValue&) {
                return S("formatted value is not Raw serialization");
            },
        },
        error.value());
}

// Builds the diagnostic form. One unnamed value goes in parentheses, as in
// InvalidItemIdLength(40); several named fields, or a size, go in braces; free text is put in
// quotes; alternatives without details print the name alone.
std::string value_error_debug(const ValueError& error) {
    // The name comes from kind() and the fields from value(), so the two must describe the same
    // alternative. The lambdas capture this local by reference, which is fine because std::visit
    // calls them before returning.
    const auto name = value_error_kind_name(error.kind());
    // The generic lambda at the end takes alternatives with no lambda of their own; a lambda
    // naming the exact type wins over it in overload resolution. A new alternative with fields
    // therefore compiles without an entry here, but its fields are left out of the output.
    return std::visit(
        detail::Overloaded{
            [&](const ve::InvalidCompressionLevel& e) {
                return std::format("{}({})", name, e.level);
            },
            [&](const ve::InvalidItemIdLength& e) { return std::format("{}({})", name, e.actual); },
            [&](const ve::InvalidValueKeyId& e) { return std::format("{}({})", name, e.key_id); },
            [&](const ve::ValueKeyIdRebound& e) { return std::format("{}({})", name, e.key_id); },
            [&](const ve::KeyUnavailable& e) { return std::format("{}({})", name, e.key_id); },
            [&](const ve::Entropy& e) { return std::format("{}(\"{}\")", name, e.message); },
            [&](const ve::ProtectionProfileMismatch& e) {
                // Doubled braces are std::format's escape for a literal brace, giving for example
                // "ProtectionProfileMismatch { expected: Compact, actual: Robust }".
                return std::format("{} {{ expected: {}, actual: {} }}", name,
                                   fmt_protection_profile(e.expected),
                                   fmt_protection_profile(e.actual));
            },
            [&](const ve::EncryptionProfileMismatch& e) {
                return std::format("{} {{ expected: {}, actual: {} }}", name,
                                   fmt_protection_profile(e.expected),
                                   fmt_protection_profile(e.actual));
            },
            [&](const ve::UnsupportedVersion& e) {
                return std::format("{}({})", name, decimal(e.version));
            },
            [&](const ve::InvalidEncodedValue& e) {
                return std::format("{}(\"{}\")", name, e.reason);
            },
            [&](const ve::UnsupportedSelector& e) {
                // Printed in decimal here, while the readable sentence uses hex: selector 171
                // appears as UnsupportedSelector(171) but as 0xab there.
                return std::format("{}({})", name, e.selector);
            },
            [&](const ve::UnsupportedCompression& e) {
                return std::format("{}({})", name, e.code);
            },
            [&](const ve::UnsupportedEncryption& e) { return std::format("{}({})", name, e.code); },
            [&](const ve::UnsupportedPayloadFormat& e) {
                return std::format("{}({})", name, e.code);
            },
            [&](const ve::UnsupportedSerialization& e) {
                return std::format("{}({})", name, decimal(e.identifier));
            },
            [&](const ve::InvalidJson& e) { return std::format("{}(\"{}\")", name, e.message); },
            [&](const ve::Structured& e) {
                // Nests the inner error's diagnostic text, so the detail stays in the same style
                // at both levels.
                return std::format("{}({})", name,
                                   value::structured_value_error_diagnostic(e.error));
            },
            [&](const ve::ResourceLimit& e) {
                // The resource is a bare name without quotes, as it comes from a fixed set; limit
                // and actual follow unchanged.
                return std::format("{} {{ resource: {}, limit: {}, actual: {} }}", name,
                                   fmt_value_limit_kind(e.resource), e.limit, e.actual);
            },
            [&](const ve::EncodedValueTooLarge& e) {
                return std::format("{} {{ size: {}, maximum: {} }}", name, e.size, e.maximum);
            },
            [&](const ve::DecodedValueTooLarge& e) {
                return std::format("{} {{ size: {}, maximum: {} }}", name, e.size, e.maximum);
            },
            [&](const ve::Allocation& e) { return std::format("{} {{ size: {} }}", name, e.size); },
            [&](const ve::InvalidVu128& e) {
                // Field and reason are quoted because they are text, which shows where each one
                // begins and ends.
                return std::format("{} {{ field: \"{}\", reason: \"{}\" }}", name, e.field,
                                   e.reason);
            },
            [&](const ve::Zstandard& e) {
                return std::format("{} {{ operation: \"{}\", message: \"{}\" }}", name, e.operation,
                                   e.message);
            },
            [&](const ve::DecompressedLength& e) {
                return std::format("{} {{ expected: {}, actual: {} }}", name, e.expected, e.actual);
            },
            [&](const auto&) { return std::string(name); },
        },
        error.value());
}

}  // namespace quorvelin::core
