#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "quorvelin/protocol/protocol_error.hpp"
#include "quorvelin/protocol/response_header.hpp"
#include "quorvelin/protocol/response_status.hpp"
#include "quorvelin/protocol/segment.hpp"
#include "quorvelin/protocol/small_vector.hpp"

namespace quorvelin::protocol {

struct ResponseFrame {
    std::vector<std::uint8_t> payload;
    std::uint64_t request_id;
    ResponseStatus status;
};

// Body segments an incoming frame holds without a separate allocation. A frame is read
// into its one body buffer, so segments are rare; every task that passes a frame on holds
// this room, which is kept small.
inline constexpr std::size_t INCOMING_BODY_SEGMENTS_INLINE = 1;

// A response under assembly: exactly its header, one body buffer, and further body
// segments in order (the client adds none today; completion still honours them).
class IncomingFrame {
    struct Made {
        explicit Made() = default;
    };

  public:
    // Only the makers below can name Made: a frame is always checked against its header.
    IncomingFrame(Made /*made*/, const ResponseHeaderBuffer& header, const ResponseHeader& parsed,
                  std::vector<std::uint8_t>&& body)
        : header_(header), parsed_(parsed), body_(std::move(body)) {}

    const ResponseHeaderBuffer& header() const { return header_; }
    const std::vector<std::uint8_t>& body() const { return body_; }
    const SmallVector<Segment, INCOMING_BODY_SEGMENTS_INLINE>& body_segments() const {
        return segments_;
    }
    // Appends a body segment; completion checks the total against the header.
    void add_body_segment(Segment segment) { segments_.push_back(std::move(segment)); }

  private:
    friend std::expected<IncomingFrame, ProtocolError> incoming_frame_new(
        ResponseHeaderBuffer header, std::vector<std::uint8_t> body);
    friend std::expected<void, ProtocolError> incoming_frame_into(
        std::optional<IncomingFrame>& slot, const ResponseHeaderBuffer& header,
        const ResponseHeader& parsed, std::vector<std::uint8_t>&& body);
    friend std::expected<ResponseFrame, ProtocolError> finish_response_frame(IncomingFrame&& frame);

    ResponseHeaderBuffer header_;
    ResponseHeader parsed_;  // header_ as parsed when the frame was made; never changes
    std::vector<std::uint8_t> body_;
    SmallVector<Segment, INCOMING_BODY_SEGMENTS_INLINE> segments_;
};

std::expected<IncomingFrame, ProtocolError> incoming_frame_new(ResponseHeaderBuffer header,
                                                               std::vector<std::uint8_t> body);
// incoming_frame_new for a reader that has parsed `header` already (`parsed` is what
// parse_response_header gave for its bytes; they are not parsed again), made in `slot`,
// where it stays: the slot is left as it was when the frame is refused.
std::expected<void, ProtocolError> incoming_frame_into(std::optional<IncomingFrame>& slot,
                                                       const ResponseHeaderBuffer& header,
                                                       const ResponseHeader& parsed,
                                                       std::vector<std::uint8_t>&& body);
// Moves the body out of `frame` when the frame is complete.
std::expected<ResponseFrame, ProtocolError> finish_response_frame(IncomingFrame&& frame);

}  // namespace quorvelin::protocol
