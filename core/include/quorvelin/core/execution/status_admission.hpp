#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/error/operation.hpp"
#include "quorvelin/protocol/response_status.hpp"
#include "quorvelin/value/utf8.hpp"

namespace quorvelin::core {

// Whether a response status may come back for the operation at all. The item
// operations admit narrower sets than their contracts list; the namespace and
// experimental operations admit every status and leave the decision to the lists.
bool status_permitted_for_operation(Operation operation, protocol::ResponseStatus status);

// UnexpectedResponse {operation, "unexpected status <name>"}.
ClientError unexpected_status_error(Operation operation, protocol::ResponseStatus status);

// Success when `status` is one of `allowed`, otherwise the unexpected-status error.
std::expected<void, ClientError> require_status_in(
    Operation operation, protocol::ResponseStatus status,
    std::span<const protocol::ResponseStatus> allowed);

// Server messages are decoded lossily: each maximal ill-formed subpart becomes one U+FFFD.
using value::decode_utf8_lossy;

}  // namespace quorvelin::core
