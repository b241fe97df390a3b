/*
 * Turns a buffered response header and a body into a finished response, refusing it when the
 * lengths disagree. Both ways of building an IncomingFrame, parsing the header here or taking one
 * already parsed, pass the same length check. finish_response_frame then consumes the frame,
 * checks the lengths again with the segments counted in, and joins everything into one payload.
 * Failures come back as ProtocolError values.
 */
#include "quorvelin/protocol/response_frame.hpp"

#include <optional>

namespace quorvelin::protocol {

namespace {

// Empty when the sum passes 2^64 - 1, so a wrapped total can never match an announced length by
// accident.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return std::nullopt;
    return sum;
}

std::expected<ResponseHeader, ProtocolError> complete_header(const ResponseHeaderBuffer& buffer) {
    auto parsed = parse_response_header(buffer.bytes());
    if (!parsed)
        return std::unexpected(parsed.error());
    // A successful parse with no header in it means the bytes ran out. The 3 is the shortest
    // possible header: the status byte and two one-byte integers.
    if (!*parsed)
        return std::unexpected(protocol_errors::FrameTooShort{3, buffer.len()});
    return **parsed;
}

// FrameLength with expected = header + payload and actual = held header + body,
// or FrameLengthOverflow when either sum overflows.
ProtocolError length_mismatch(const ResponseHeader& header, std::uint64_t header_held,
                              std::uint64_t body_held) {
    const auto expected = checked_add(header.header_length, header.payload_length);
    const auto actual = checked_add(header_held, body_held);
    if (!expected || !actual)
        return protocol_errors::FrameLengthOverflow{};
    return protocol_errors::FrameLength{*expected, *actual};
}

// The header held whole, and the body of the length it announces.
std::expected<void, ProtocolError> check_frame(const ResponseHeaderBuffer& header,
                                               const ResponseHeader& parsed,
                                               std::uint64_t body_length) {
    // The parser ignores bytes after the header, so surplus ones are caught here: 4 bytes held for
    // a 3-byte header give FrameLength{3, 4}.
    if (header.len() != parsed.header_length) {
        return std::unexpected(protocol_errors::FrameLength{parsed.header_length, header.len()});
    }
    if (body_length != parsed.payload_length) {
        // Reported as whole-frame lengths: a 3-byte header announcing 10 bytes, with 8 held, gives
        // FrameLength{13, 11}.
        return std::unexpected(length_mismatch(parsed, header.len(), body_length));
    }
    return {};
}

}  // namespace

std::expected<IncomingFrame, ProtocolError> incoming_frame_new(ResponseHeaderBuffer header,
                                                               std::vector<std::uint8_t> body) {
    const auto parsed = complete_header(header);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (auto refused = check_frame(header, *parsed, body.size()); !refused)
        return std::unexpected(std::move(refused.error()));
    return IncomingFrame(IncomingFrame::Made{}, header, *parsed, std::move(body));
}

// Trusts that `parsed` came from `header`, as only the lengths are compared. On refusal the slot
// keeps what it had and `body` is not moved from; on success emplace destroys any frame already
// there.
std::expected<void, ProtocolError> incoming_frame_into(std::optional<IncomingFrame>& slot,
                                                       const ResponseHeaderBuffer& header,
                                                       const ResponseHeader& parsed,
                                                       std::vector<std::uint8_t>&& body) {
    if (auto refused = check_frame(header, parsed, body.size()); !refused)
        return refused;
    slot.emplace(IncomingFrame::Made{}, header, parsed, std::move(body));
    return {};
}

std::expected<ResponseFrame, ProtocolError> finish_response_frame(IncomingFrame&& frame) {
    // Refers into the frame, so it stays usable below, where only body_ is moved out.
    const ResponseHeader& parsed = frame.parsed_;
    std::uint64_t total = 0;
    for (const auto& segment : frame.segments_) {
        const auto sum = checked_add(total, segment.size());
        if (!sum)
            return std::unexpected(protocol_errors::FrameLengthOverflow{});
        total = *sum;
    }
    const auto with_body = checked_add(total, frame.body_.size());
    if (!with_body)
        return std::unexpected(protocol_errors::FrameLengthOverflow{});
    total = *with_body;

    // The check made at construction saw the body alone; this total also includes the segments.
    if (total != parsed.payload_length || frame.header_.len() != parsed.header_length) {
        return std::unexpected(length_mismatch(parsed, frame.header_.len(), total));
    }
    // Without segments the body's storage becomes the payload uncopied. Otherwise the segments are
    // appended after it in order, with one reservation for the whole length.
    std::vector<std::uint8_t> payload = std::move(frame.body_);
    if (!frame.segments_.empty()) {
        payload.reserve(static_cast<std::size_t>(total));
        for (const auto& segment : frame.segments_) {
            const auto bytes = segment.bytes();
            payload.insert(payload.end(), bytes.begin(), bytes.end());
        }
    }
    return ResponseFrame{std::move(payload), parsed.request_id, parsed.status};
}

}  // namespace quorvelin::protocol
