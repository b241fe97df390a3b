#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvelin::protocol {

enum class ResponseStatus : std::uint8_t {
    Ok = 0x00,
    NotFound = 0x01,
    Created = 0x02,
    Replaced = 0x03,
    Deleted = 0x04,
    NotStored = 0x05,
    Accepted = 0x06,
    InvalidRequest = 0x80,
    UnsupportedOpcode = 0x81,
    TooLarge = 0x82,
    Overloaded = 0x83,
    Timeout = 0x84,
    Forbidden = 0x85,
    InternalError = 0x86,
    NoCapacity = 0x87,
    PolicyConflict = 0x88,
    Conflict = 0x89,
    NamespaceNotFound = 0x8A,
    NamespaceNotEmpty = 0x8B,
};

// The status for a wire byte, or nothing for a byte outside 0x00..0x06 and 0x80..0x8B.
std::optional<ResponseStatus> response_status_from_byte(std::uint8_t byte);
std::uint8_t response_status_byte(ResponseStatus status);
// The status name ("NotFound", "UnsupportedOpcode", ...).
std::string_view fmt_response_status(ResponseStatus status);
// The status as the code of a server error: the name, except "UnsupportedOperation"
// for 0x81 and "Internal" for 0x86.
std::string_view fmt_server_error_code(ResponseStatus status);

}  // namespace quorvelin::protocol
