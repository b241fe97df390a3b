/*
 * Carries one codec failure as a typed value: a small struct per kind, held in a variant that also
 * supplies the kind's number. A failing function can return one of the structs directly, since it
 * converts implicitly to StructuredValueError; the receiver then switches on kind() or asks get_if
 * for the fields. Several structs have the same single field and differ only in type, which is
 * what tells those failures apart.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvelin/value/allocation_budget.hpp"
#include "quorvelin/value/float_width.hpp"
#include "quorvelin/value/structured_value_limits.hpp"

namespace quorvelin::value {

// Failures of the CBOR codec. The order of the alternatives is each kind's number.
namespace structured_value_errors {
struct ResourceLimit {
    StructuredValueLimitKind resource;
    std::uint64_t limit;
    std::uint64_t actual;
    bool operator==(const ResourceLimit&) const = default;
};
struct Allocation {
    std::uint64_t size;
    bool operator==(const Allocation&) const = default;
};
struct InvalidFloat {
    FloatWidth width;
    std::uint64_t raw_bits;
    bool operator==(const InvalidFloat&) const = default;
};
struct Truncated {
    std::uint64_t offset;
    bool operator==(const Truncated&) const = default;
};
struct TrailingBytes {
    std::uint64_t offset;
    bool operator==(const TrailingBytes&) const = default;
};
// Reasons are the fixed texts below.
struct InvalidEncoding {
    std::uint64_t offset;
    // A view owns nothing, so the text must have static storage for the error to be kept or copied
    // freely. Equality compares the characters, not the address.
    std::string_view reason;
    bool operator==(const InvalidEncoding&) const = default;
};
// In CBOR the first byte of an item holds the major type in its high 3 bits and the additional
// information in its low 5: 0xC1 gives major 6, additional 1.
struct UnsupportedType {
    std::uint64_t offset;
    std::uint8_t major;
    std::uint8_t additional;
    bool operator==(const UnsupportedType&) const = default;
};
struct IndefiniteLength {
    std::uint64_t offset;
    bool operator==(const IndefiniteLength&) const = default;
};
struct InvalidUtf8 {
    std::uint64_t offset;
    bool operator==(const InvalidUtf8&) const = default;
};
struct InvalidInteger {
    std::uint64_t offset;
    std::string_view reason;
    bool operator==(const InvalidInteger&) const = default;
};
// Carries an index, not a byte offset like the errors above, so the two must not be reported
// alike.
struct NonScalarKey {
    std::uint64_t index;
    bool operator==(const NonScalarKey&) const = default;
};
struct DuplicateKey {
    std::uint64_t index;
    bool operator==(const DuplicateKey&) const = default;
};

inline constexpr std::string_view INVALID_ADDITIONAL_INFORMATION = "invalid additional information";
inline constexpr std::string_view BIGNUM_NOT_BYTE_STRING = "bignum tag must wrap a byte string";
inline constexpr std::string_view BIGNUM_EMPTY = "bignum magnitude must not be empty";
inline constexpr std::string_view BIGNUM_NOT_MINIMAL = "bignum magnitude is not minimal";
}  // namespace structured_value_errors

// Must list the kinds in the same order as StructuredValueError::Variant. A mismatch would still
// compile, but kind() would then name the wrong failure.
enum class StructuredValueErrorKind : std::uint8_t {
    ResourceLimit = 0,
    Allocation = 1,
    InvalidFloat = 2,
    Truncated = 3,
    TrailingBytes = 4,
    InvalidEncoding = 5,
    UnsupportedType = 6,
    IndefiniteLength = 7,
    InvalidUtf8 = 8,
    InvalidInteger = 9,
    NonScalarKey = 10,
    DuplicateKey = 11,
};

class StructuredValueError {
  public:
    using Variant = std::variant<
        structured_value_errors::ResourceLimit, structured_value_errors::Allocation,
        structured_value_errors::InvalidFloat, structured_value_errors::Truncated,
        structured_value_errors::TrailingBytes, structured_value_errors::InvalidEncoding,
        structured_value_errors::UnsupportedType, structured_value_errors::IndefiniteLength,
        structured_value_errors::InvalidUtf8, structured_value_errors::InvalidInteger,
        structured_value_errors::NonScalarKey, structured_value_errors::DuplicateKey>;

    // Left implicit so that a struct converts by itself; the constraint turns away types the
    // variant cannot hold. As no default constructor exists, an error starts out with a definite
    // kind.
    template <class Alternative>
    requires std::is_constructible_v<Variant, Alternative> StructuredValueError(
        Alternative alternative)
        : value_(std::move(alternative)) {}  // NOLINT

    // The variant index is the number: Truncated is the fourth alternative, index 3, hence
    // StructuredValueErrorKind::Truncated.
    StructuredValueErrorKind kind() const {
        return static_cast<StructuredValueErrorKind>(value_.index());
    }
    const Variant& value() const { return value_; }

    template <class Alternative>
    const Alternative* get_if() const {
        // Null when another kind is held; otherwise the pointer refers into this error and is
        // valid only while it lives unchanged.
        return std::get_if<Alternative>(&value_);
    }

    // The kind is compared before the fields, so Truncated{5} and TrailingBytes{5} are unequal.
    bool operator==(const StructuredValueError&) const = default;

  private:
    Variant value_;
};

// The display text ("Depth limit 1 exceeded by 2", ...).
std::string fmt_structured_value_error(const StructuredValueError& error);
// The diagnostic form: the kind's name and its fields by name.
std::string structured_value_error_diagnostic(const StructuredValueError& error);
std::string_view structured_value_error_kind_name(StructuredValueErrorKind kind);

}  // namespace quorvelin::value
