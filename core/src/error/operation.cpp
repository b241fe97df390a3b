/*
 * Maps operations and transport backends to two fixed spellings each, one worded for reading and
 * one close to the enumerator's name in code, and maps a wire opcode back to an operation. The
 * functions share no state, and the views they return point at string literals, so they stay valid
 * for the whole program. A value that matches no enumerator gets a fallback string, whereas an
 * opcode out of range gives an empty optional.
 */
#include "quorvelin/core/error/operation.hpp"

#include "quorvelin/core/error/transport_backend.hpp"

namespace quorvelin::core {

// Commands such as Get come out in upper case with underscores, while connection, request and
// stream steps come out as phrases, so an error text can name either kind. With no default in the
// switch, enum-switch warnings can point out an operation added without a text.
std::string_view fmt_operation(Operation operation) {
    switch (operation) {
        case Operation::Ping:
            return "PING";
        case Operation::Get:
            return "GET";
        case Operation::Set:
            return "SET";
        case Operation::Delete:
            return "DELETE";
        case Operation::ExperimentalStats:
            return "EXPERIMENTAL_STATS";
        case Operation::ExperimentalSync:
            return "EXPERIMENTAL_SYNC";
        case Operation::NamespaceOpen:
            return "NAMESPACE_OPEN";
        case Operation::NamespaceUpdatePolicy:
            return "NAMESPACE_UPDATE_POLICY";
        case Operation::NamespaceDelete:
            return "NAMESPACE_DELETE";
        case Operation::DnsResolution:
            return "DNS resolution";
        case Operation::ConnectionSetup:
            return "connection setup";
        case Operation::ConnectionRetry:
            return "connection retry";
        case Operation::StreamAcquisition:
            return "stream acquisition";
        case Operation::RequestWrite:
            return "request write";
        case Operation::ResponseHeaderRead:
            return "response header read";
        case Operation::ResponseBodyRead:
            return "response body read";
        case Operation::TlsInitialization:
            return "TLS initialization";
        case Operation::EndpointInitialization:
            return "endpoint initialization";
        case Operation::ConnectionInitialization:
            return "connection initialization";
        case Operation::Handshake:
            return "handshake";
        case Operation::StreamOpen:
            return "stream open";
        case Operation::StreamWrite:
            return "stream write";
        case Operation::StreamRead:
            return "stream read";
    }
    return "unknown operation";
}

// Keeps the enumerator's exact spelling: DnsResolution stays one word here, where fmt_operation
// gives "DNS resolution". A new operation needs an entry in both switches.
std::string_view operation_debug_name(Operation operation) {
    switch (operation) {
        case Operation::Ping:
            return "Ping";
        case Operation::Get:
            return "Get";
        case Operation::Set:
            return "Set";
        case Operation::Delete:
            return "Delete";
        case Operation::ExperimentalStats:
            return "ExperimentalStats";
        case Operation::ExperimentalSync:
            return "ExperimentalSync";
        case Operation::NamespaceOpen:
            return "NamespaceOpen";
        case Operation::NamespaceUpdatePolicy:
            return "NamespaceUpdatePolicy";
        case Operation::NamespaceDelete:
            return "NamespaceDelete";
        case Operation::DnsResolution:
            return "DnsResolution";
        case Operation::ConnectionSetup:
            return "ConnectionSetup";
        case Operation::ConnectionRetry:
            return "ConnectionRetry";
        case Operation::StreamAcquisition:
            return "StreamAcquisition";
        case Operation::RequestWrite:
            return "RequestWrite";
        case Operation::ResponseHeaderRead:
            return "ResponseHeaderRead";
        case Operation::ResponseBodyRead:
            return "ResponseBodyRead";
        case Operation::TlsInitialization:
            return "TlsInitialization";
        case Operation::EndpointInitialization:
            return "EndpointInitialization";
        case Operation::ConnectionInitialization:
            return "ConnectionInitialization";
        case Operation::Handshake:
            return "Handshake";
        case Operation::StreamOpen:
            return "StreamOpen";
        case Operation::StreamWrite:
            return "StreamWrite";
        case Operation::StreamRead:
            return "StreamRead";
    }
    return "Unknown";
}

std::optional<Operation> operation_from_wire_opcode(std::uint8_t opcode) {
    // Opcodes count from 1 and enumerator values from 0. Opcode 0 has to be turned away before the
    // subtraction below, which would make it -1.
    if (opcode < 1 || opcode > 9)
        return std::nullopt;
    // Opcode 1 becomes value 0 and opcode 9 becomes value 8. The cast checks nothing, so the
    // operations that have opcodes must hold values 0 to 8 in opcode order; reordering them would
    // silently change what an opcode means.
    return static_cast<Operation>(opcode - 1);
}

std::string_view fmt_transport_backend(TransportBackend backend) {
    switch (backend) {
        case TransportBackend::QuicReadiness:
            return "readiness";
        case TransportBackend::QuicCompletion:
            return "completion";
    }
    return "unknown";
}

// Differs from fmt_transport_backend only in the capital letter: the Quic prefix is dropped here
// too, so QuicReadiness gives "Readiness", not its full enumerator name.
std::string_view transport_backend_debug_name(TransportBackend backend) {
    switch (backend) {
        case TransportBackend::QuicReadiness:
            return "Readiness";
        case TransportBackend::QuicCompletion:
            return "Completion";
    }
    return "Unknown";
}

}  // namespace quorvelin::core
