/*
 * Carries a value-format failure as one object holding exactly one alternative from a closed set
 * of small structs. Code that fails builds the struct for its case, which converts to the error
 * class; code that handles it asks for the number, looks for one alternative, or visits the whole
 * variant. The variant's type list and the numbered enum must stay in the same order, because the
 * number is taken from the variant's index and not stored. Equality goes through every layer, so
 * each struct defines its own.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvelin/core/error/protection_profile.hpp"
#include "quorvelin/core/error/value_limit_kind.hpp"
#include "quorvelin/value/structured_value_error.hpp"

namespace quorvelin::core {

// Versions and serialization identifiers are 128-bit on the value format.
__extension__ using Uint128 = unsigned __int128;

// Failures of the value format. The order of the alternatives is each variant's number.
// Static texts (`std::string_view`) are string literals chosen by the raising code.
namespace value_errors {
struct InvalidCompressionLevel {
    // As the caller gave it: a signed level or the C interface's unsigned one.
    std::int64_t level;
    // std::variant compares held values with their own ==, so ValueError's defaulted comparison
    // compiles only while each alternative has one.
    bool operator==(const InvalidCompressionLevel&) const = default;
};
struct InvalidNamespace {
    // With no fields, two of these are equal whenever both errors hold this alternative.
    bool operator==(const InvalidNamespace&) const = default;
};
// The maximum (32) is fixed and not stored.
struct InvalidItemIdLength {
    std::uint64_t actual;
    bool operator==(const InvalidItemIdLength&) const = default;
};
struct InvalidEncryptionConfiguration {
    bool operator==(const InvalidEncryptionConfiguration&) const = default;
};
struct InvalidValueKeyId {
    std::uint64_t key_id;
    bool operator==(const InvalidValueKeyId&) const = default;
};
struct InvalidValueKey {
    bool operator==(const InvalidValueKey&) const = default;
};
struct ValueKeyIdRebound {
    std::uint64_t key_id;
    bool operator==(const ValueKeyIdRebound&) const = default;
};
struct KeyUnavailable {
    std::uint64_t key_id;
    bool operator==(const KeyUnavailable&) const = default;
};
// Has no fields, so the error itself does not tell which key or value was involved.
struct Authentication {
    bool operator==(const Authentication&) const = default;
};
struct Encryption {
    bool operator==(const Encryption&) const = default;
};
struct Entropy {
    // Owned, unlike the string_view texts, so a message built at run time can be moved in and
    // outlives its source.
    std::string message;
    bool operator==(const Entropy&) const = default;
};
struct ProtectionRequired {
    bool operator==(const ProtectionRequired&) const = default;
};
struct EncryptionRequired {
    bool operator==(const EncryptionRequired&) const = default;
};
struct EncryptionKeyRequired {
    bool operator==(const EncryptionKeyRequired&) const = default;
};
struct ProtectionProfileMismatch {
    ProtectionProfile expected;
    ProtectionProfile actual;
    bool operator==(const ProtectionProfileMismatch&) const = default;
};
// Same fields as ProtectionProfileMismatch but a separate type, so the two never compare equal,
// even with identical profiles.
struct EncryptionProfileMismatch {
    ProtectionProfile expected;
    ProtectionProfile actual;
    bool operator==(const EncryptionProfileMismatch&) const = default;
};
struct UnsupportedVersion {
    // Kept at full width: narrowed to 64 bits, a version of 2^64 + 1 would read as 1.
    Uint128 version;
    bool operator==(const UnsupportedVersion&) const = default;
};
struct CallerOwnedV0Required {
    bool operator==(const CallerOwnedV0Required&) const = default;
};
struct TruncatedEnvelope {
    bool operator==(const TruncatedEnvelope&) const = default;
};
struct InvalidEncodedValue {
    // A view that owns nothing: copying the error copies only pointer and length, so the text must
    // outlive every copy. A literal does; a local std::string would leave it dangling.
    std::string_view reason;
    bool operator==(const InvalidEncodedValue&) const = default;
};
struct TruncatedProtectedBody {
    bool operator==(const TruncatedProtectedBody&) const = default;
};
struct UnsupportedSelector {
    // std::uint8_t is normally a character type, so a stream would print 65 as "A"; widen it to an
    // integer before formatting.
    std::uint8_t selector;
    bool operator==(const UnsupportedSelector&) const = default;
};
struct UnsupportedCompression {
    std::uint8_t code;
    bool operator==(const UnsupportedCompression&) const = default;
};
struct UnsupportedEncryption {
    std::uint8_t code;
    bool operator==(const UnsupportedEncryption&) const = default;
};
struct UnsupportedPayloadFormat {
    std::uint8_t code;
    bool operator==(const UnsupportedPayloadFormat&) const = default;
};
struct UnsupportedSerialization {
    Uint128 identifier;
    bool operator==(const UnsupportedSerialization&) const = default;
};
struct ExpectedOpaqueBytes {
    bool operator==(const ExpectedOpaqueBytes&) const = default;
};
struct ExpectedStructuredValue {
    bool operator==(const ExpectedStructuredValue&) const = default;
};
struct UnsupportedStructuredValue {
    bool operator==(const UnsupportedStructuredValue&) const = default;
};
struct InvalidJson {
    std::string message;
    bool operator==(const InvalidJson&) const = default;
};
struct NonCanonicalJson {
    bool operator==(const NonCanonicalJson&) const = default;
};
struct Structured {
    // Held by value, so the nested error is copied and compared along with this one.
    value::StructuredValueError error;
    bool operator==(const Structured&) const = default;
};
// `actual` is the size asked for, not the excess.
struct ResourceLimit {
    // With a limit of 100 and a request for 130, the fields are 100 and 130; the excess of 30 has
    // to be computed.
    ValueLimitKind resource;
    std::uint64_t limit;
    std::uint64_t actual;
    bool operator==(const ResourceLimit&) const = default;
};
// Size comes first and maximum second, the reverse of ResourceLimit's limit and actual. Both
// fields have one type, so positional initialisation in the wrong order still compiles.
struct EncodedValueTooLarge {
    std::uint64_t size;
    std::uint64_t maximum;
    bool operator==(const EncodedValueTooLarge&) const = default;
};
struct DecodedValueTooLarge {
    std::uint64_t size;
    std::uint64_t maximum;
    bool operator==(const DecodedValueTooLarge&) const = default;
};
struct Allocation {
    std::uint64_t size;
    bool operator==(const Allocation&) const = default;
};
struct InvalidVu128 {
    std::string_view field;
    std::string_view reason;
    bool operator==(const InvalidVu128&) const = default;
};
struct Zstandard {
    // Only a view, so it needs a static name, while the message beside it is owned and may vary at
    // run time.
    std::string_view operation;
    std::string message;
    bool operator==(const Zstandard&) const = default;
};
struct DecompressedLength {
    std::uint64_t expected;
    std::uint64_t actual;
    bool operator==(const DecompressedLength&) const = default;
};
struct ExpectedRawValue {
    bool operator==(const ExpectedRawValue&) const = default;
};
}  // namespace value_errors

// Each number is the zero-based position of the same-named struct in ValueError::Variant: Entropy
// is eleventh there, hence 10. Inserting or swapping an entry in one list alone still compiles but
// mislabels errors; adding at the end of both keeps the existing numbers.
enum class ValueErrorKind : std::uint8_t {
    InvalidCompressionLevel = 0,
    InvalidNamespace = 1,
    InvalidItemIdLength = 2,
    InvalidEncryptionConfiguration = 3,
    InvalidValueKeyId = 4,
    InvalidValueKey = 5,
    ValueKeyIdRebound = 6,
    KeyUnavailable = 7,
    Authentication = 8,
    Encryption = 9,
    Entropy = 10,
    ProtectionRequired = 11,
    EncryptionRequired = 12,
    EncryptionKeyRequired = 13,
    ProtectionProfileMismatch = 14,
    EncryptionProfileMismatch = 15,
    UnsupportedVersion = 16,
    CallerOwnedV0Required = 17,
    TruncatedEnvelope = 18,
    InvalidEncodedValue = 19,
    TruncatedProtectedBody = 20,
    UnsupportedSelector = 21,
    UnsupportedCompression = 22,
    UnsupportedEncryption = 23,
    UnsupportedPayloadFormat = 24,
    UnsupportedSerialization = 25,
    ExpectedOpaqueBytes = 26,
    ExpectedStructuredValue = 27,
    UnsupportedStructuredValue = 28,
    InvalidJson = 29,
    NonCanonicalJson = 30,
    Structured = 31,
    ResourceLimit = 32,
    EncodedValueTooLarge = 33,
    DecodedValueTooLarge = 34,
    Allocation = 35,
    InvalidVu128 = 36,
    Zstandard = 37,
    DecompressedLength = 38,
    ExpectedRawValue = 39,
};

// Declares no default constructor, so an error cannot be made without choosing an alternative.
class ValueError {
  public:
    using Variant = std::variant<
        value_errors::InvalidCompressionLevel, value_errors::InvalidNamespace,
        value_errors::InvalidItemIdLength, value_errors::InvalidEncryptionConfiguration,
        value_errors::InvalidValueKeyId, value_errors::InvalidValueKey,
        value_errors::ValueKeyIdRebound, value_errors::KeyUnavailable, value_errors::Authentication,
        value_errors::Encryption, value_errors::Entropy, value_errors::ProtectionRequired,
        value_errors::EncryptionRequired, value_errors::EncryptionKeyRequired,
        value_errors::ProtectionProfileMismatch, value_errors::EncryptionProfileMismatch,
        value_errors::UnsupportedVersion, value_errors::CallerOwnedV0Required,
        value_errors::TruncatedEnvelope, value_errors::InvalidEncodedValue,
        value_errors::TruncatedProtectedBody, value_errors::UnsupportedSelector,
        value_errors::UnsupportedCompression, value_errors::UnsupportedEncryption,
        value_errors::UnsupportedPayloadFormat, value_errors::UnsupportedSerialization,
        value_errors::ExpectedOpaqueBytes, value_errors::ExpectedStructuredValue,
        value_errors::UnsupportedStructuredValue, value_errors::InvalidJson,
        value_errors::NonCanonicalJson, value_errors::Structured, value_errors::ResourceLimit,
        value_errors::EncodedValueTooLarge, value_errors::DecodedValueTooLarge,
        value_errors::Allocation, value_errors::InvalidVu128, value_errors::Zstandard,
        value_errors::DecompressedLength, value_errors::ExpectedRawValue>;

    // Deliberately implicit, so a function returning ValueError can return an alternative
    // directly. The constraint removes this constructor for types the variant cannot be built
    // from, which keeps type traits on ValueError truthful. The argument is taken by value and
    // then moved, so a string in a temporary is not copied.
    template <class Alternative>
    requires std::is_constructible_v<Variant, Alternative> ValueError(Alternative alternative)
        : value_(std::move(alternative)) {}  // NOLINT

    // The cast relies on both lists agreeing: a held TruncatedEnvelope has index 18, which is
    // ValueErrorKind::TruncatedEnvelope.
    ValueErrorKind kind() const { return static_cast<ValueErrorKind>(value_.index()); }
    // For std::visit over all cases; the reference is valid only as long as this error.
    const Variant& value() const { return value_; }

    template <class Alternative>
    const Alternative* get_if() const {
        // Null when another alternative is held, so test the result before use. The pointer leads
        // into this object and must not outlive it or an assignment to it. A type that is not in
        // Variant fails to compile.
        return std::get_if<Alternative>(&value_);
    }

    // Compares the alternative first, then its fields, message texts included: two Entropy errors
    // with different messages are unequal.
    bool operator==(const ValueError&) const = default;

  private:
    // The only state; the kind is derived from it, so the two cannot drift apart.
    Variant value_;
};

// The display text ("value authentication failed", ...).
std::string fmt_value_error(const ValueError& error);
// The debug form: the variant name and its fields by name.
std::string value_error_debug(const ValueError& error);
// Takes the number alone, so a caller that kept only kind() can still get a name without the
// error's fields.
std::string_view value_error_kind_name(ValueErrorKind kind);

}  // namespace quorvelin::core
