#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvelin::core {

// The operation or transport phase that an error names. Values 0 to 8 are the wire
// opcode minus one.
enum class Operation : std::uint8_t {
    Ping = 0,
    Get = 1,
    Set = 2,
    Delete = 3,
    ExperimentalStats = 4,
    ExperimentalSync = 5,
    NamespaceOpen = 6,
    NamespaceUpdatePolicy = 7,
    NamespaceDelete = 8,
    DnsResolution = 9,
    ConnectionSetup = 10,
    ConnectionRetry = 11,
    StreamAcquisition = 12,
    RequestWrite = 13,
    ResponseHeaderRead = 14,
    ResponseBodyRead = 15,
    TlsInitialization = 16,
    EndpointInitialization = 17,
    ConnectionInitialization = 18,
    Handshake = 19,
    StreamOpen = 20,
    StreamWrite = 21,
    StreamRead = 22,
};

// The display name: the wire operation name ("NAMESPACE_OPEN") or the phase ("stream read").
std::string_view fmt_operation(Operation operation);
// The variant name ("NamespaceOpen", "StreamRead").
std::string_view operation_debug_name(Operation operation);
// The operation of a wire opcode 1 to 9; nothing for any other byte.
std::optional<Operation> operation_from_wire_opcode(std::uint8_t opcode);

}  // namespace quorvelin::core
