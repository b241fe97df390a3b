#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "quorvelin/testserver/request.hpp"

namespace quorvelin::testserver {

// A request frame the server cannot accept. The stream it arrived on cannot be
// parsed any further, since frames carry no length of their own.
struct MalformedRequest {
    std::uint8_t status;  // the response status that reports it
    std::optional<std::uint64_t> request_id;
    std::string reason;
};

struct DecodedRequest {
    Request request;
    std::size_t length;  // bytes of input the frame took
};

// Reads one request frame from the start of `input`: the request, "incomplete"
// (an empty optional: more bytes are needed) or a malformed frame. Written from
// the byte layouts alone, independently of the client's encoder.
std::expected<std::optional<DecodedRequest>, MalformedRequest> decode_request(
    std::span<const std::uint8_t> input);

}  // namespace quorvelin::testserver
