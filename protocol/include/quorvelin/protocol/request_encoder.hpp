#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "quorvelin/protocol/outgoing_frame.hpp"
#include "quorvelin/protocol/protocol_error.hpp"
#include "quorvelin/protocol/request_layout.hpp"
#include "quorvelin/protocol/segment.hpp"

namespace quorvelin::protocol {

// The texts of the encoder's InvalidFieldSequence failures.
namespace request_encoder_messages {
inline constexpr std::string_view FIELD_COUNT_BOUND =
    "request field count exceeds the generated bound";
inline constexpr std::string_view FIELDS_MISMATCH =
    "request fields do not match the generated layout";
inline constexpr std::string_view BODY_NOT_FINAL = "request body must be the final frame step";
inline constexpr std::string_view UNSUPPORTED_STEP =
    "request encoder requires field-addressable dynamic steps";
inline constexpr std::string_view FIELD_INDEX_OUT_OF_RANGE = "request field index is out of range";
inline constexpr std::string_view FIELD_ENCODED_TWICE = "request field is encoded more than once";
inline constexpr std::string_view FIELD_MISSING = "active request field is missing";
inline constexpr std::string_view FIXED_FIELD_WIDTH = "fixed request field has the wrong width";
inline constexpr std::string_view SECOND_VALUE_BODY =
    "request layout declares more than one value body";
inline constexpr std::string_view VARUINT_FIELD_WIDTH =
    "varuint request field must be canonical u64 bytes";
inline constexpr std::string_view PACKED_CONSTANT_OVERLAP =
    "packed constant bits overlap reserved bits";
inline constexpr std::string_view PACKED_MASKS_OVERLAP = "packed request field masks overlap";
inline constexpr std::string_view PACKED_VALUE_OUTSIDE_MASK =
    "packed request value exceeds its field mask";
inline constexpr std::string_view PACKED_DUPLICATE_BITS =
    "packed request field has duplicate wire bits";
inline constexpr std::string_view PACKED_DUPLICATE_BYTES =
    "packed request field has duplicate canonical bytes";
inline constexpr std::string_view PACKED_NO_MAPPING =
    "packed request field has no canonical mapping";
inline constexpr std::string_view PACKED_SELECTOR_SLOT =
    "packed selector slot is invalid or assigned more than once";
inline constexpr std::string_view CONDITIONAL_SELECTOR =
    "conditional references an unavailable packed selector";
inline constexpr std::string_view BYTE_LENGTH_TOO_LONG =
    "byte-length request field exceeds 255 bytes";
inline constexpr std::string_view BYTE_LENGTH_SLOT_RANGE = "byte-length slot is out of range";
inline constexpr std::string_view BYTE_LENGTH_SLOT_TWICE =
    "byte-length slot is assigned more than once";
inline constexpr std::string_view BYTE_LENGTH_BODY_MISMATCH =
    "byte-length body does not match its prefix field";
inline constexpr std::string_view FIELD_OUTSIDE_LAYOUT =
    "request contains a field outside the active layout";
inline constexpr std::string_view BYTE_LENGTH_PREFIX_UNMATCHED =
    "byte-length prefix has no matching body step";
}  // namespace request_encoder_messages

// Encodes one request frame: the opcode, the request ID as a vu128 and the body that
// `layout` describes over `fields` (one optional segment per field, in field order).
// Small pieces are copied into a header sized exactly in advance; owned and stable
// field segments are moved into the frame uncopied, and a value body always ends it.
// The field values are consumed whether encoding succeeds or not.
std::expected<OutgoingFrame, ProtocolError> encode_request_with_layout(
    std::uint64_t request_id, std::uint8_t opcode, const RequestLayout& layout,
    std::span<std::optional<Segment>> fields);
// The same, built in `frame` (whatever it held is given up), so that a frame is made where
// its holder keeps it. On failure `frame` holds no finished frame.
std::expected<void, ProtocolError> encode_request_with_layout_into(
    OutgoingFrame& frame, std::uint64_t request_id, std::uint8_t opcode,
    const RequestLayout& layout, std::span<std::optional<Segment>> fields);

}  // namespace quorvelin::protocol
