/*
 * Converts response statuses to and from their wire byte and names them for text output. Bytes are
 * checked on the way in, so the conversion back is a plain cast. Server error codes reuse the
 * status names except for two that are spelled differently.
 */
#include "quorvelin/protocol/response_status.hpp"

namespace quorvelin::protocol {

std::optional<ResponseStatus> response_status_from_byte(std::uint8_t byte) {
    // The cast would accept any byte, so the range test has to come first. The two ranges hold 7
    // and 12 values, one for each name below; 0x07 and 0x8C are refused. A status added outside
    // them also needs this test widened.
    if (byte <= 0x06 || (byte >= 0x80 && byte <= 0x8B))
        return static_cast<ResponseStatus>(byte);
    return std::nullopt;
}

std::uint8_t response_status_byte(ResponseStatus status) {
    return static_cast<std::uint8_t>(status);
}

std::string_view fmt_response_status(ResponseStatus status) {
    // With no default case, compilers that warn about unhandled enumerators can point out a status
    // added without a name.
    switch (status) {
        case ResponseStatus::Ok:
            return "Ok";
        case ResponseStatus::NotFound:
            return "NotFound";
        case ResponseStatus::Created:
            return "Created";
        case ResponseStatus::Replaced:
            return "Replaced";
        case ResponseStatus::Deleted:
            return "Deleted";
        case ResponseStatus::NotStored:
            return "NotStored";
        case ResponseStatus::Accepted:
            return "Accepted";
        case ResponseStatus::InvalidRequest:
            return "InvalidRequest";
        case ResponseStatus::UnsupportedOpcode:
            return "UnsupportedOpcode";
        case ResponseStatus::TooLarge:
            return "TooLarge";
        case ResponseStatus::Overloaded:
            return "Overloaded";
        case ResponseStatus::Timeout:
            return "Timeout";
        case ResponseStatus::Forbidden:
            return "Forbidden";
        case ResponseStatus::InternalError:
            return "InternalError";
        case ResponseStatus::NoCapacity:
            return "NoCapacity";
        case ResponseStatus::PolicyConflict:
            return "PolicyConflict";
        case ResponseStatus::Conflict:
            return "Conflict";
        case ResponseStatus::NamespaceNotFound:
            return "NamespaceNotFound";
        case ResponseStatus::NamespaceNotEmpty:
            return "NamespaceNotEmpty";
    }
    // Reached only by a value that matches no enumerator above.
    return "Unknown";
}

std::string_view fmt_server_error_code(ResponseStatus status) {
    switch (status) {
        case ResponseStatus::UnsupportedOpcode:
            return "UnsupportedOperation";
        case ResponseStatus::InternalError:
            return "Internal";
        default:
            return fmt_response_status(status);
    }
}

}  // namespace quorvelin::protocol
