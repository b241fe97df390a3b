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
        default:
            return true;
    }
    const std::uint32_t byte = protocol::response_status_byte(status);
    return byte >= ERROR_BASE ? in_set(errors, byte - ERROR_BASE) : in_set(outcomes, byte);
}

ClientError unexpected_status_error(Operation operation, ResponseStatus status) {
    return client_errors::UnexpectedResponse{
        operation, std::format("unexpected status {}", protocol::fmt_response_status(status))};
}

std::expected<void, ClientError> require_status_in(Operation operation, ResponseStatus status,
                                                   std::span<const ResponseStatus> allowed) {
    if (std::ranges::find(allowed, status) != allowed.end()) {
        return {};
    }
    return std::unexpected(unexpected_status_error(operation, status));
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t length = 0;
        std::uint8_t low = 0x80;  // the range of the second byte; later bytes are 80..BF
        std::uint8_t high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        if (length == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // The longest prefix that could still start a valid sequence is one maximal
        // subpart: it becomes one replacement character when the sequence breaks off.
        std::size_t valid = 1;
        while (valid < length && i + valid < bytes.size()) {
            const std::uint8_t next = bytes[i + valid];
            const std::uint8_t lo = valid == 1 ? low : std::uint8_t{0x80};
            const std::uint8_t hi = valid == 1 ? high : std::uint8_t{0xBF};
            if (next < lo || next > hi) {
                break;
            }
            ++valid;
        }
        if (valid == length) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
        } else {
            out += REPLACEMENT;
        }
        i += valid;
    }
    return out;
}

}  // namespace quorvelin::core
