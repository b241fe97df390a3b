#include "quorvelin/core/request/request_frame.hpp"

#include <algorithm>

#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/protocol/request_encoder.hpp"
#include "quorvelin/protocol/request_layouts.hpp"

namespace quorvelin::core {

namespace {

constexpr std::string_view FIELD_BEYOND_LAYOUT = "request field index exceeds the generated layout";

// The frame in the encoder's own result, so that each caller moves it once, into the
// object it keeps.
std::expected<protocol::OutgoingFrame, protocol::ProtocolError> encode_record(
    RequestRecord& record, std::uint64_t request_id) {
    const auto opcode = record.traits().opcode;
    const auto* layout = protocol::request_layout_for_opcode(opcode);
    if (layout == nullptr)
        internal_fault("request record opcode has a generated layout");

    auto& slots = record.slots();
    const auto beyond = std::span(slots).subspan(layout->field_count);
    if (std::ranges::any_of(beyond, [](const auto& slot) { return slot.has_value(); })) {
        return std::unexpected(
            protocol::protocol_errors::InvalidFieldSequence{FIELD_BEYOND_LAYOUT});
    }
    return protocol::encode_request_with_layout(request_id, opcode, *layout,
                                                std::span(slots).first(layout->field_count));
}

}  // namespace

std::expected<protocol::OutgoingFrame, ClientError> encode_operation_request(
    RequestRecord&& record, std::uint64_t request_id) {
    auto frame = encode_record(record, request_id);
    if (!frame)
        return std::unexpected(client_error_from_protocol_error(frame.error()));
    return std::move(*frame);
}

std::expected<AttemptRequest, ClientError> prepare_request_frame(RequestRecord& record,
                                                                 bool encode_now,
                                                                 std::uint64_t request_id) {
    if (!encode_now)
        return AttemptRequest(&record);
    auto frame = encode_record(record, request_id);
    if (!frame)
        return std::unexpected(client_error_from_protocol_error(frame.error()));
    return std::expected<AttemptRequest, ClientError>(
        std::in_place, std::in_place_type<protocol::OutgoingFrame>, std::move(*frame));
}

}  // namespace quorvelin::core
