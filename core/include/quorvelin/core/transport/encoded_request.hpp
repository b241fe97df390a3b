#pragma once

#include <variant>

#include "quorvelin/core/request/request_frame.hpp"
#include "quorvelin/protocol/outgoing_frame.hpp"

namespace quorvelin::core {

// A request frame ready for a lane's send step: owned by one attempt, or borrowed from
// the request, which keeps it for every attempt and outlives the send step.
using EncodedRequest = std::variant<protocol::OutgoingFrame, const protocol::OutgoingFrame*>;

// The frame either form holds; both give the same bytes.
inline const protocol::OutgoingFrame& encoded_request_frame(const EncodedRequest& request) {
    if (const auto* borrowed = std::get_if<const protocol::OutgoingFrame*>(&request)) {
        return **borrowed;
    }
    return std::get<protocol::OutgoingFrame>(request);
}

// The header bytes, then each segment, read in place.
inline protocol::OutgoingFrame::Chunks encoded_request_chunks(const EncodedRequest& request) {
    return encoded_request_frame(request).chunks();
}

}  // namespace quorvelin::core
