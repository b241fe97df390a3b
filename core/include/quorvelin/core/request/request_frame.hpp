#pragma once

#include <cstdint>
#include <expected>
#include <variant>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/request/request_record.hpp"
#include "quorvelin/protocol/outgoing_frame.hpp"

namespace quorvelin::core {

// The request as an attempt sends it: the frame encoded once and sent, unchanged, by every
// attempt, or the record itself (borrowed), to be encoded at the attempt. Either way the
// request's owner keeps it, and it outlives the request's attempts.
using AttemptRequest = std::variant<protocol::OutgoingFrame, RequestRecord*>;

// Encodes a record (its fields are taken) with its request ID through the layout of its
// opcode. Failures are ClientError Protocol with the encoder's text. Taken by reference: a
// record is about 700 bytes, and every move of it visits each field.
std::expected<protocol::OutgoingFrame, ClientError> encode_operation_request(
    RequestRecord&& record, std::uint64_t request_id);

// With `encode_now`, encodes once into the frame every attempt sends (the record's fields
// are taken); otherwise points at the record.
std::expected<AttemptRequest, ClientError> prepare_request_frame(RequestRecord& record,
                                                                 bool encode_now,
                                                                 std::uint64_t request_id);

}  // namespace quorvelin::core
