#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/error/operation.hpp"
#include "quorvelin/protocol/response_status.hpp"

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

// The payload as UTF-8 text, each maximal ill-formed subpart replaced by one U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace quorvelin::core
