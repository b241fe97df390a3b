/*
 * Turns a request record into a wire frame through the layout registered for its opcode.
 * encode_operation_request does so at once; prepare_request_frame either does the same or passes
 * on a pointer to the record without encoding it. Both build their result first and encode inside
 * it, and replace it with the error if encoding fails.
 */
#include "quorvelin/core/request/request_frame.hpp"

#include <algorithm>

#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/protocol/request_encoder.hpp"
#include "quorvelin/protocol/request_layouts.hpp"

namespace quorvelin::core {

namespace {

constexpr std::string_view FIELD_BEYOND_LAYOUT = "request field index exceeds the generated layout";

// Encodes into `frame`, where its holder keeps it, rather than into a result moved there.
std::expected<void, ClientError> encode_record(protocol::OutgoingFrame& frame,
                                               RequestRecord& record, std::uint64_t request_id) {
    const auto opcode = record.traits().opcode;
    const auto* layout = protocol::request_layout_for_opcode(opcode);
    // An opcode without a layout is a fault in the program, so it does not come back as an error.
    if (layout == nullptr)
        internal_fault("request record opcode has a generated layout");

    auto& slots = record.slots();
    // With a layout of three fields, slots 0 to 2 go to the encoder and a value in slot 3 is
    // refused rather than silently left out. The record must have at least field_count slots for
    // both spans to be valid.
    const auto beyond = std::span(slots).subspan(layout->field_count);
    if (std::ranges::any_of(beyond, [](const auto& slot) { return slot.has_value(); })) {
        return std::unexpected(client_error_from_protocol_error(
            protocol::protocol_errors::InvalidFieldSequence{FIELD_BEYOND_LAYOUT}));
    }
    auto encoded = protocol::encode_request_with_layout_into(
        frame, request_id, opcode, *layout, std::span(slots).first(layout->field_count));
    if (!encoded)
        return std::unexpected(client_error_from_protocol_error(encoded.error()));
    return {};
}

}  // namespace

std::expected<protocol::OutgoingFrame, ClientError> encode_operation_request(
    RequestRecord&& record, std::uint64_t request_id) {
    std::expected<protocol::OutgoingFrame, ClientError> frame(std::in_place);
    if (auto encoded = encode_record(*frame, record, request_id); !encoded)
        frame = std::unexpected(std::move(encoded.error()));
    return frame;
}

std::expected<AttemptRequest, ClientError> prepare_request_frame(RequestRecord& record,
                                                                 bool encode_now,
                                                                 std::uint64_t request_id) {
    using Prepared = std::expected<AttemptRequest, ClientError>;
    // The pointer case borrows the record, so the record must outlive the prepared request;
    // request_id is not used there.
    Prepared prepared = encode_now
                            ? Prepared(std::in_place, std::in_place_type<protocol::OutgoingFrame>)
                            : Prepared(std::in_place, &record);
    if (encode_now) {
        if (auto encoded =
                encode_record(std::get<protocol::OutgoingFrame>(*prepared), record, request_id);
            !encoded) {
            prepared = std::unexpected(std::move(encoded.error()));
        }
    }
    return prepared;
}

}  // namespace quorvelin::core
