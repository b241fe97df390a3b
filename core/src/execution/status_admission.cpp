/*
 * Decides which response statuses may answer an operation and builds the error for the rest. Ping,
 * Get, Set and Delete each pick two bit masks, one for outcomes below 0x80 and one for errors from
 * 0x80 up, and the status byte selects a single bit. require_status_in checks against a caller's
 * own list instead.
 */
#include "quorvelin/core/execution/status_admission.hpp"

#include <algorithm>
#include <format>

namespace quorvelin::core {
namespace {

using protocol::ResponseStatus;

constexpr std::uint32_t ERROR_BASE = 0x80;

// Server-error statuses as bits over (status - 0x80).
constexpr std::uint32_t PING_ERRORS = 0x69;  // InvalidRequest, Overloaded, Forbidden, Internal
constexpr std::uint32_t GET_DELETE_ERRORS = 0x469;  // the above and NamespaceNotFound
constexpr std::uint32_t SET_ERRORS = 0x5ED;         // also TooLarge, NoCapacity, PolicyConflict
// Outcome statuses as bits over the status itself.
constexpr std::uint32_t PING_OUTCOMES = 0x01;    // Ok
constexpr std::uint32_t GET_OUTCOMES = 0x03;     // Ok, NotFound
constexpr std::uint32_t SET_OUTCOMES = 0x2C;     // Created, Replaced, NotStored
constexpr std::uint32_t DELETE_OUTCOMES = 0x12;  // NotFound, Deleted

// The range test comes first because shifting a 32-bit value by 32 or more is undefined, and a
// byte such as 0x40 arrives here as index 64.
bool in_set(std::uint32_t bits, std::uint32_t index) {
    return index < 32 && ((bits >> index) & 1U) != 0;
}

}  // namespace

bool status_permitted_for_operation(Operation operation, ResponseStatus status) {
    std::uint32_t outcomes = 0;
    std::uint32_t errors = 0;
    switch (operation) {
        case Operation::Ping:
            outcomes = PING_OUTCOMES;
            errors = PING_ERRORS;
            break;
        case Operation::Get:
            outcomes = GET_OUTCOMES;
            errors = GET_DELETE_ERRORS;
            break;
        case Operation::Set:
            outcomes = SET_OUTCOMES;
            errors = SET_ERRORS;
            break;
        case Operation::Delete:
            outcomes = DELETE_OUTCOMES;
            errors = GET_DELETE_ERRORS;
            break;
        // An operation without masks is not filtered here, so true says nothing about its status.
        default:
            return true;
    }
    // Byte 0x8A becomes error bit 10, set in 0x469 for Get but clear in 0x69 for Ping. Byte 0x04
    // is outcome bit 4, set in 0x12 for Delete but clear in 0x03 for Get.
    const std::uint32_t byte = protocol::response_status_byte(status);
    return byte >= ERROR_BASE ? in_set(errors, byte - ERROR_BASE) : in_set(outcomes, byte);
}

ClientError unexpected_status_error(Operation operation, ResponseStatus status) {
    return client_errors::UnexpectedResponse{
        operation, std::format("unexpected status {}", protocol::fmt_response_status(status))};
}

// An empty list refuses every status.
std::expected<void, ClientError> require_status_in(Operation operation, ResponseStatus status,
                                                   std::span<const ResponseStatus> allowed) {
    if (std::ranges::find(allowed, status) != allowed.end()) {
        return {};
    }
    return std::unexpected(unexpected_status_error(operation, status));
}

}  // namespace quorvelin::core
