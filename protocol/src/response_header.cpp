/*
 * Decodes a response header incrementally: a status byte, then the request ID and the payload
 * length as variable-length integers. A result has three outcomes: an error, an empty optional
 * when more bytes are needed, or the header. ResponseHeaderBuffer collects the bytes that are
 * parsed.
 */
#include "quorvelin/protocol/response_header.hpp"

namespace quorvelin::protocol {

Incremental<ResponseHeader> parse_response_header(std::span<const std::uint8_t> input) {
    if (input.empty())
        return std::nullopt;
    // The status is checked first so a bad byte fails before anything else arrives.
    const auto status = response_status_from_byte(input[0]);
    if (!status)
        return std::unexpected(protocol_errors::UnknownStatus{input[0]});

    const auto id = decode_vu128(input.subspan(1), "response request ID");
    if (!id)
        return std::unexpected(id.error());
    if (!*id)
        return std::nullopt;

    // The length starts where the ID ended: after a 2-byte ID, at offset 3. If nothing follows
    // yet, the span is empty and the decoder asks for more.
    const auto length = decode_vu128(input.subspan(1 + (*id)->length), "response payload length");
    if (!length)
        return std::unexpected(length.error());
    if (!*length)
        return std::nullopt;

    const std::uint64_t payload_length = (*length)->value;
    if (payload_length > MAX_PAYLOAD_LEN) {
        return std::unexpected(protocol_errors::ValueTooLarge{payload_length, MAX_PAYLOAD_LEN});
    }
    // Both encodings are at most 9 bytes, so this sum cannot overflow.
    const std::uint64_t header_length = 1 + (*id)->length + (*length)->length;
    return ResponseHeader{*status, (*id)->value, payload_length, header_length};
}

std::expected<void, ProtocolError> ResponseHeaderBuffer::push(std::uint8_t byte) {
    // A full buffer refuses the byte and stays unchanged, reporting one more than its capacity as
    // the length reached.
    if (len_ == bytes_.size()) {
        return std::unexpected(protocol_errors::FrameLength{bytes_.size(), bytes_.size() + 1});
    }
    bytes_[len_++] = byte;
    return {};
}

}  // namespace quorvelin::protocol
