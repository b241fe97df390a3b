/*
 * Renders key errors in two forms: a sentence that explains the problem and a debug form that
 * starts with the name of the error's kind. Both visit the variant inside the error and choose the
 * text by the alternative it holds. The client error renderers call these functions for errors
 * that wrap a key error, so wording changed here also shows up there.
 */
#include "quorvelin/core/error/key_error.hpp"

#include <format>

#include "error/overloaded.hpp"

namespace quorvelin::core {

namespace ke = key_errors;

std::string_view key_error_kind_name(KeyErrorKind kind) {
    switch (kind) {
        case KeyErrorKind::TooLarge:
            return "TooLarge";
        case KeyErrorKind::KeyTypeMismatch:
            return "KeyTypeMismatch";
        case KeyErrorKind::KeySpecMismatch:
            return "KeySpecMismatch";
        case KeyErrorKind::InvalidFormatForKeyType:
            return "InvalidFormatForKeyType";
        case KeyErrorKind::TrailingBytes:
            return "TrailingBytes";
        case KeyErrorKind::NonCanonical:
            return "NonCanonical";
        case KeyErrorKind::UnsupportedType:
            return "UnsupportedType";
        case KeyErrorKind::InvalidUtf8:
            return "InvalidUtf8";
        case KeyErrorKind::InvalidInteger:
            return "InvalidInteger";
        case KeyErrorKind::Truncated:
            return "Truncated";
        case KeyErrorKind::IntegerOutOfRange:
            return "IntegerOutOfRange";
        case KeyErrorKind::InvalidNamespace:
            return "InvalidNamespace";
        case KeyErrorKind::Overflow:
            return "Overflow";
    }
    // Covers values that match no enumerator; the switch itself has no default, so compilers can
    // point out a missing case.
    return "Unknown";
}

std::string fmt_key_error(const KeyError& error) {
    // Each alternative has its own lambda and there is no generic one, so adding an alternative
    // breaks the build until a sentence is written for it.
    return std::visit(
        detail::Overloaded{
            [](const ke::TooLarge& e) {
                return std::format("key input is too large: {} bytes exceeds {}", e.size,
                                   e.maximum);
            },
            [](const ke::KeyTypeMismatch& e) {
                // The actual type comes first in the sentence, while the debug form lists the
                // expected type first. Keep the argument order in step with the wording, since
                // swapped arguments would still compile.
                return std::format("key type {} does not match configured key type {}",
                                   fmt_key_type(e.actual), fmt_key_type(e.expected));
            },
            [](const ke::KeySpecMismatch& e) {
                return std::format("key type {} does not match key spec {}", fmt_key_type(e.actual),
                                   fmt_key_type(e.expected));
            },
            [](const ke::InvalidFormatForKeyType& e) {
                // This sentence uses the variant name of the key type, as the debug form does,
                // rather than the fmt_key_type text used in the two mismatch messages above.
                return std::format("key format {} requires key type bytes, got {}",
                                   key_spec_name(e.format), key_type_variant_name(e.key_type));
            },
            [](const ke::TrailingBytes&) {
                return std::string("canonical key contains trailing bytes");
            },
            [](const ke::NonCanonical&) {
                return std::string("canonical key is not deterministic preferred CBOR");
            },
            [](const ke::UnsupportedType&) {
                return std::string("canonical key contains an unsupported CBOR item");
            },
            [](const ke::InvalidUtf8&) { return std::string("text key is not valid UTF-8"); },
            [](const ke::InvalidInteger&) {
                return std::string("integer key is not canonical signed decimal text");
            },
            [](const ke::Truncated&) { return std::string("canonical key is truncated"); },
            [](const ke::IntegerOutOfRange&) {
                return std::string("integer key is outside the signed i64 range");
            },
            [](const ke::InvalidNamespace&) {
                return std::string("namespace ID must be a positive server-assigned identity");
            },
            [](const ke::Overflow&) {
                return std::string("canonical key length or integer argument overflows");
            },
        },
        error.value());
}

std::string key_error_debug(const KeyError& error) {
    // Computed once for all the lambdas. For alternatives that reach the generic lambda at the
    // end, this name is the entire output.
    const auto name = key_error_kind_name(error.kind());
    // Lambdas for a specific type win over the generic one, which takes the rest. A new
    // alternative with fields therefore compiles without a change here, but prints its name alone
    // until it gets its own lambda.
    return std::visit(
        detail::Overloaded{
            [&](const ke::TooLarge& e) {
                // A size of 5000 against a maximum of 4096 prints TooLarge { size: 5000, maximum:
                // 4096 }.
                return std::format("{} {{ size: {}, maximum: {} }}", name, e.size, e.maximum);
            },
            [&](const ke::KeyTypeMismatch& e) {
                return std::format("{} {{ expected: {}, actual: {} }}", name,
                                   key_type_variant_name(e.expected),
                                   key_type_variant_name(e.actual));
            },
            [&](const ke::KeySpecMismatch& e) {
                return std::format("{} {{ expected: {}, actual: {} }}", name,
                                   key_type_variant_name(e.expected),
                                   key_type_variant_name(e.actual));
            },
            [&](const ke::InvalidFormatForKeyType& e) {
                return std::format("{} {{ format: {}, key_type: {} }}", name,
                                   key_spec_name(e.format), key_type_variant_name(e.key_type));
            },
            [&](const auto&) { return std::string(name); },
        },
        error.value());
}

}  // namespace quorvelin::core
