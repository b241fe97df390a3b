#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quorvelin/protocol/limits.hpp"

namespace quorvelin::protocol {

// Most fields a request of any operation has.
inline constexpr std::size_t MAX_REQUEST_FIELDS = 8;
// Largest request frame: a maximal value plus the largest SET overhead
// (1 + 9 + 8 + 1 + 1 + 9 + 9 + 32 bytes).
inline constexpr std::uint64_t MAX_REQUEST_FRAME_LEN = MAX_PAYLOAD_LEN + 70;
// Selector slots of packed bytes and length slots of byte-length fields.
inline constexpr std::size_t REQUEST_ENCODER_SLOTS = 8;

// The step kinds a layout may hold. Kinds 0, 2, 3, 4, 7, 12 and 15 exist in the
// layout format but are refused by this encoder.
enum class LayoutStepKind : std::uint8_t {
    FixedField = 1,         // a = field, b = width
    FinalValueBody = 5,     // a = field; nothing may follow
    ValueBody = 6,          // a = field; the value ends the frame
    VaruintField = 8,       // a = field (8 bytes, big-endian u64), written as a vu128
    PackedByte = 9,         // p1 = reserved bits, p2 = constant bits, descriptors
    Conditional = 10,       // p1 = expected selector value, a = selector slot, nested
    ConstantBytes = 11,     // constant
    ByteLengthField = 13,   // a = field: one length byte, then the bytes
    ByteLengthPrefix = 14,  // a = length slot, b = field: one length byte
    ByteLengthBody = 16,    // a = length slot, b = field: the bytes announced earlier
};

// One value of a packed field: the field's exact bytes and the wire bits they stand for.
struct PackedMapping {
    std::string_view canonical;
    std::uint8_t bits;
};

// One field of a packed byte: the bits it owns and the selector slot that records the
// bits chosen, so that a later Conditional can test them.
struct PackedFieldDescriptor {
    std::uint64_t field;
    std::uint8_t mask;
    std::uint64_t selector_slot;
    std::span<const PackedMapping> mappings;
};

struct LayoutStep {
    LayoutStepKind kind;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::span<const PackedFieldDescriptor> descriptors = {};
    std::span<const LayoutStep> nested = {};
    std::span<const std::uint8_t> constant = {};
};

// The body of one operation's request: steps over numbered fields.
struct RequestLayout {
    std::span<const LayoutStep> steps;
    std::size_t field_count;
};

// Constructors that keep the layout tables readable.
namespace layout {
constexpr LayoutStep fixed_field(std::uint64_t field, std::uint64_t width) {
    return {.kind = LayoutStepKind::FixedField, .a = field, .b = width};
}
constexpr LayoutStep final_value_body(std::uint64_t field) {
    return {.kind = LayoutStepKind::FinalValueBody, .a = field};
}
constexpr LayoutStep value_body(std::uint64_t field) {
    return {.kind = LayoutStepKind::ValueBody, .a = field};
}
constexpr LayoutStep varuint_field(std::uint64_t field) {
    return {.kind = LayoutStepKind::VaruintField, .a = field};
}
constexpr LayoutStep packed_byte(std::uint8_t reserved, std::uint8_t constant,
                                 std::span<const PackedFieldDescriptor> descriptors) {
    return {.kind = LayoutStepKind::PackedByte,
            .p1 = reserved,
            .p2 = constant,
            .b = descriptors.size(),
            .descriptors = descriptors};
}
constexpr LayoutStep conditional(std::uint64_t selector_slot, std::uint8_t expected,
                                 std::span<const LayoutStep> nested) {
    return {.kind = LayoutStepKind::Conditional,
            .p1 = expected,
            .a = selector_slot,
            .b = nested.size(),
            .nested = nested};
}
constexpr LayoutStep constant_bytes(std::span<const std::uint8_t> bytes) {
    return {.kind = LayoutStepKind::ConstantBytes, .b = bytes.size(), .constant = bytes};
}
constexpr LayoutStep byte_length_field(std::uint64_t field) {
    return {.kind = LayoutStepKind::ByteLengthField, .a = field};
}
constexpr LayoutStep byte_length_prefix(std::uint64_t slot, std::uint64_t field) {
    return {.kind = LayoutStepKind::ByteLengthPrefix, .a = slot, .b = field};
}
constexpr LayoutStep byte_length_body(std::uint64_t slot, std::uint64_t field) {
    return {.kind = LayoutStepKind::ByteLengthBody, .a = slot, .b = field};
}
}  // namespace layout

}  // namespace quorvelin::protocol
