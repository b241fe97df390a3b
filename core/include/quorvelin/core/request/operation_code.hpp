#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvelin::core {

// The operation codes of the C interface: the wire opcodes 1 to 9, the value-conversion
// variants of GET and SET, and the reconnect request. No other number forms one.
enum class OperationCode : std::uint32_t {
    Ping = 1,
    Get = 2,
    Set = 3,
    Delete = 4,
    ExperimentalStats = 5,
    ExperimentalSync = 6,
    NamespaceOpen = 7,
    NamespaceUpdatePolicy = 8,
    NamespaceDelete = 9,
    GetJson = 16,
    SetJson = 17,
    GetStructured = 18,
    SetStructured = 19,
    GetV0 = 20,
    SetV0 = 21,
    Reconnect = 0xFFFFFF01,  // -255 as a 32-bit two's complement
};

// The code for a number of the table above; nothing for any other number.
std::optional<OperationCode> operation_code_from_value(std::uint32_t value);
// The text form ("ping", "set_structured", "reconnect").
std::string_view fmt_operation_code(OperationCode code);

}  // namespace quorvelin::core
