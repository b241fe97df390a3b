/*
 * Turns structured-value errors into text in two styles: a sentence for readers, and a diagnostic
 * form made of the error kind's name followed by its fields in braces. Both styles visit the
 * variant held by the error with one lambda per alternative, and both take limit and float-width
 * names from the same switch functions, so a changed name shows up in both. An error type added to
 * the variant needs a lambda in both visitors and a name in the kind switch.
 */
#include "quorvelin/value/structured_value_error.hpp"

#include <format>

namespace quorvelin::value {

namespace sve = structured_value_errors;

namespace {

// Joins several lambdas into one callable for std::visit. The using declaration puts their call
// operators into one overload set; without it the call would be ambiguous between the base
// classes. Neither visitor below has a catch-all, so an alternative that no lambda accepts stops
// compilation.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::string_view float_width_name(FloatWidth width) {
    // There is no default label, so a compiler can warn about an enumerator left out; the return
    // after the switch covers values that match no enumerator.
    switch (width) {
        case FloatWidth::Bits16:
            return "Bits16";
        case FloatWidth::Bits32:
            return "Bits32";
        case FloatWidth::Bits64:
            return "Bits64";
    }
    return "Unknown";
}

std::string_view structured_value_limit_kind_name(StructuredValueLimitKind kind) {
    switch (kind) {
        case StructuredValueLimitKind::Bytes:
            return "Bytes";
        case StructuredValueLimitKind::Depth:
            return "Depth";
        case StructuredValueLimitKind::Items:
            return "Items";
        case StructuredValueLimitKind::IntegerBytes:
            return "IntegerBytes";
    }
    return "Unknown";
}

std::string fmt_structured_value_error(const StructuredValueError& error) {
    return std::visit(
        Overloaded{
            [](const sve::ResourceLimit& e) {
                return std::format("{} limit {} exceeded by {}",
                                   structured_value_limit_kind_name(e.resource), e.limit, e.actual);
            },
            [](const sve::Allocation& e) {
                return std::format("failed to allocate {} bytes", e.size);
            },
            [](const sve::InvalidFloat& e) {
                // The width 18 counts the 0x prefix, leaving 16 zero-padded digits whatever the
                // float width: half bits 0x7e00 print as 0x0000000000007e00.
                return std::format("invalid {} float raw bits {:#018x}", float_width_name(e.width),
                                   e.raw_bits);
            },
            [](const sve::Truncated& e) {
                return std::format("truncated CBOR at byte {}", e.offset);
            },
            [](const sve::TrailingBytes& e) {
                return std::format("trailing CBOR bytes at byte {}", e.offset);
            },
            [](const sve::InvalidEncoding& e) {
                return std::format("invalid CBOR encoding at byte {}: {}", e.offset, e.reason);
            },
            [](const sve::UnsupportedType& e) {
                // CBOR packs both numbers into an item's first byte, the major type in the top
                // three bits and the additional information in the low five: 0xC1 gives 6 and 1.
                return std::format(
                    "unsupported CBOR type at byte {}: major type {}, additional information {}",
                    e.offset, e.major, e.additional);
            },
            [](const sve::IndefiniteLength& e) {
                return std::format("indefinite-length CBOR item at byte {}", e.offset);
            },
            [](const sve::InvalidUtf8& e) {
                return std::format("invalid UTF-8 text string at byte {}", e.offset);
            },
            [](const sve::InvalidInteger& e) {
                return std::format("invalid integer at byte {}: {}", e.offset, e.reason);
            },
            [](const sve::NonScalarKey& e) {
                // This and the duplicate-key message locate the error by map entry, not by byte
                // offset.
                return std::format("non-scalar map key at entry {}", e.index);
            },
            [](const sve::DuplicateKey& e) {
                return std::format("duplicate map key at entry {}", e.index);
            },
        },
        error.value());
}

std::string_view structured_value_error_kind_name(StructuredValueErrorKind kind) {
    switch (kind) {
        case StructuredValueErrorKind::ResourceLimit:
            return "ResourceLimit";
        case StructuredValueErrorKind::Allocation:
            return "Allocation";
        case StructuredValueErrorKind::InvalidFloat:
            return "InvalidFloat";
        case StructuredValueErrorKind::Truncated:
            return "Truncated";
        case StructuredValueErrorKind::TrailingBytes:
            return "TrailingBytes";
        case StructuredValueErrorKind::InvalidEncoding:
            return "InvalidEncoding";
        case StructuredValueErrorKind::UnsupportedType:
            return "UnsupportedType";
        case StructuredValueErrorKind::IndefiniteLength:
            return "IndefiniteLength";
        case StructuredValueErrorKind::InvalidUtf8:
            return "InvalidUtf8";
        case StructuredValueErrorKind::InvalidInteger:
            return "InvalidInteger";
        case StructuredValueErrorKind::NonScalarKey:
            return "NonScalarKey";
        case StructuredValueErrorKind::DuplicateKey:
            return "DuplicateKey";
    }
    return "Unknown";
}

std::string structured_value_error_diagnostic(const StructuredValueError& error) {
    // Computed before the visit and captured by reference, which holds because std::visit runs the
    // chosen lambda before this function returns.
    const auto name = structured_value_error_kind_name(error.kind());
    return std::visit(
        Overloaded{
            [&](const sve::ResourceLimit& e) {
                // Doubled braces print as single ones. The actual field is the whole amount, not
                // the excess: a Charger at 90 of 100 that is asked for 20 more reports limit: 100,
                // actual: 110. When the budget refuses instead, actual can lie below limit.
                return std::format("{} {{ resource: {}, limit: {}, actual: {} }}", name,
                                   structured_value_limit_kind_name(e.resource), e.limit, e.actual);
            },
            [&](const sve::Allocation& e) {
                return std::format("{} {{ size: {} }}", name, e.size);
            },
            [&](const sve::InvalidFloat& e) {
                // Raw bits are decimal here but hexadecimal in the sentence form: 0x7e00 appears
                // as 32256.
                return std::format("{} {{ width: {}, raw_bits: {} }}", name,
                                   float_width_name(e.width), e.raw_bits);
            },
            [&](const sve::Truncated& e) {
                return std::format("{} {{ offset: {} }}", name, e.offset);
            },
            [&](const sve::TrailingBytes& e) {
                return std::format("{} {{ offset: {} }}", name, e.offset);
            },
            [&](const sve::InvalidEncoding& e) {
                // The reason text goes between the quotes unchanged.
                return std::format("{} {{ offset: {}, reason: \"{}\" }}", name, e.offset, e.reason);
            },
            [&](const sve::UnsupportedType& e) {
                return std::format("{} {{ offset: {}, major: {}, additional: {} }}", name, e.offset,
                                   e.major, e.additional);
            },
            [&](const sve::IndefiniteLength& e) {
                return std::format("{} {{ offset: {} }}", name, e.offset);
            },
            [&](const sve::InvalidUtf8& e) {
                return std::format("{} {{ offset: {} }}", name, e.offset);
            },
            [&](const sve::InvalidInteger& e) {
                return std::format("{} {{ offset: {}, reason: \"{}\" }}", name, e.offset, e.reason);
            },
            [&](const sve::NonScalarKey& e) {
                return std::format("{} {{ index: {} }}", name, e.index);
            },
            [&](const sve::DuplicateKey& e) {
                return std::format("{} {{ index: {} }}", name, e.index);
            },
        },
        error.value());
}

}  // namespace quorvelin::value
