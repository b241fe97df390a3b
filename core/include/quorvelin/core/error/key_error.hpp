/*
 * Represents one failed key conversion or item-ID derivation as a value that can be returned,
 * compared and printed. Each failure is a small struct, and KeyError holds exactly one of them in
 * a variant whose index doubles as the numeric kind. Code that detects a failure builds the struct
 * and lets it convert to KeyError; readers branch on the kind or ask for one alternative to reach
 * its fields. The client's general error type carries the result inside its own Key alternative.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvelin/core/error/key_type.hpp"

namespace quorvelin::core {

// Failures of key conversion and item-ID derivation. The order of the alternatives is
// each variant's tag.
namespace key_errors {
struct TooLarge {
    std::uint64_t size;
    std::uint64_t maximum;
    bool operator==(const TooLarge&) const = default;
};
struct KeyTypeMismatch {
    KeyType expected;
    KeyType actual;
    bool operator==(const KeyTypeMismatch&) const = default;
};
// Both fields are key types, as in KeyTypeMismatch, so only the struct's type tells the two
// failures apart.
struct KeySpecMismatch {
    KeyType expected;
    KeyType actual;
    bool operator==(const KeySpecMismatch&) const = default;
};
struct InvalidFormatForKeyType {
    KeySpec format;
    KeyType key_type;
    bool operator==(const InvalidFormatForKeyType&) const = default;
};
struct TrailingBytes {
    bool operator==(const TrailingBytes&) const = default;
};
struct NonCanonical {
    bool operator==(const NonCanonical&) const = default;
};
struct UnsupportedType {
    bool operator==(const UnsupportedType&) const = default;
};
struct InvalidUtf8 {
    bool operator==(const InvalidUtf8&) const = default;
};
struct InvalidInteger {
    bool operator==(const InvalidInteger&) const = default;
};
struct Truncated {
    bool operator==(const Truncated&) const = default;
};
struct IntegerOutOfRange {
    bool operator==(const IntegerOutOfRange&) const = default;
};
struct InvalidNamespace {
    bool operator==(const InvalidNamespace&) const = default;
};
struct Overflow {
    bool operator==(const Overflow&) const = default;
};
}  // namespace key_errors

// Each number must equal the position of the same-named struct in KeyError::Variant, because
// kind() casts the index without a lookup. A new failure needs the same place in both lists.
enum class KeyErrorKind : std::uint8_t {
    TooLarge = 0,
    KeyTypeMismatch = 1,
    KeySpecMismatch = 2,
    InvalidFormatForKeyType = 3,
    TrailingBytes = 4,
    NonCanonical = 5,
    UnsupportedType = 6,
    InvalidUtf8 = 7,
    InvalidInteger = 8,
    Truncated = 9,
    IntegerOutOfRange = 10,
    InvalidNamespace = 11,
    Overflow = 12,
};

class KeyError {
  public:
    using Variant =
        std::variant<key_errors::TooLarge, key_errors::KeyTypeMismatch, key_errors::KeySpecMismatch,
                     key_errors::InvalidFormatForKeyType, key_errors::TrailingBytes,
                     key_errors::NonCanonical, key_errors::UnsupportedType, key_errors::InvalidUtf8,
                     key_errors::InvalidInteger, key_errors::Truncated,
                     key_errors::IntegerOutOfRange, key_errors::InvalidNamespace,
                     key_errors::Overflow>;

    // Implicit on purpose of use: a function returning KeyError can return key_errors::Truncated{}
    // directly. The constraint rejects types the variant cannot be built from.
    template <class Alternative>
    requires std::is_constructible_v<Variant, Alternative> KeyError(Alternative alternative)
        : value_(std::move(alternative)) {}  // NOLINT

    // Truncated, for example, is the tenth alternative, so its index 9 gives
    // KeyErrorKind::Truncated.
    KeyErrorKind kind() const { return static_cast<KeyErrorKind>(value_.index()); }
    const Variant& value() const { return value_; }

    template <class Alternative>
    const Alternative* get_if() const {
        // Null when another alternative is held; otherwise the pointer refers into this object and
        // is valid only while it lives unchanged.
        return std::get_if<Alternative>(&value_);
    }

    // The alternatives must match first, then their fields: two Truncated errors are equal, while
    // TooLarge{300, 256} and TooLarge{301, 256} differ.
    bool operator==(const KeyError&) const = default;

  private:
    Variant value_;
};

// The display text ("canonical key is truncated", ...).
std::string fmt_key_error(const KeyError& error);
// The debug form: the variant name and its fields by name.
std::string key_error_debug(const KeyError& error);
std::string_view key_error_kind_name(KeyErrorKind kind);

}  // namespace quorvelin::core
