#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "quorvelin/protocol/protocol_error.hpp"
#include "quorvelin/protocol/response_header.hpp"
#include "quorvelin/protocol/response_status.hpp"

namespace quorvelin::protocol {

struct ResponseFrame {
    std::vector<std::uint8_t> payload;
    std::uint64_t request_id;
    ResponseStatus status;
};

// A response under assembly: exactly its header, one body buffer, and further body
// segments (none are added by the client today; completion still honours them).
class IncomingFrame {
public:
    const ResponseHeaderBuffer& header() const { return header_; }
    const std::vector<std::uint8_t>& body() const { return body_; }
    const std::vector<std::vector<std::uint8_t>>& body_segments() const { return segments_; }

private:
    friend std::expected<IncomingFrame, ProtocolError> incoming_frame_new(
        ResponseHeaderBuffer header, std::vector<std::uint8_t> body);
    friend std::expected<ResponseFrame, ProtocolError> finish_response_frame(IncomingFrame frame);

    IncomingFrame(ResponseHeaderBuffer header, std::vector<std::uint8_t> body)
        : header_(header), body_(std::move(body)) {}

    ResponseHeaderBuffer header_;
    std::vector<std::uint8_t> body_;
    std::vector<std::vector<std::uint8_t>> segments_;
};

std::expected<IncomingFrame, ProtocolError> incoming_frame_new(ResponseHeaderBuffer header,
                                                               std::vector<std::uint8_t> body);
std::expected<ResponseFrame, ProtocolError> finish_response_frame(IncomingFrame frame);

}  // namespace quorvelin::protocol
