/*
 * Maps between operation codes and their numbers and names. A raw number is checked before it is
 * cast, so callers get nullopt rather than an enum value that names no operation.
 */
#include "quorvelin/core/request/operation_code.hpp"

namespace quorvelin::core {

std::optional<OperationCode> operation_code_from_value(std::uint32_t value) {
    // The accepted numbers are not one run: 9 and 16 pass, but a number between them would have to
    // equal Reconnect to do so. A code added outside these ranges is refused until it is listed
    // here.
    if ((value >= 1 && value <= 9) || (value >= 16 && value <= 21) ||
        value == static_cast<std::uint32_t>(OperationCode::Reconnect)) {
        return static_cast<OperationCode>(value);
    }
    return std::nullopt;
}

std::string_view fmt_operation_code(OperationCode code) {
    switch (code) {
        case OperationCode::Ping:
            return "ping";
        case OperationCode::Get:
            return "get";
        case OperationCode::Set:
            return "set";
        case OperationCode::Delete:
            return "delete";
        case OperationCode::ExperimentalStats:
            return "experimental_stats";
        case OperationCode::ExperimentalSync:
            return "experimental_sync";
        case OperationCode::NamespaceOpen:
            return "namespace_open";
        case OperationCode::NamespaceUpdatePolicy:
            return "namespace_update_policy";
        case OperationCode::NamespaceDelete:
            return "namespace_delete";
        case OperationCode::GetJson:
            return "get_json";
        case OperationCode::SetJson:
            return "set_json";
        case OperationCode::GetStructured:
            return "get_structured";
        case OperationCode::SetStructured:
            return "set_structured";
        case OperationCode::GetV0:
            return "get_v0";
        case OperationCode::SetV0:
            return "set_v0";
        case OperationCode::Reconnect:
            return "reconnect";
    }
    // Reached by a value cast from a number that no case covers.
    return "unknown";
}

}  // namespace quorvelin::core
