/*
 * Turns a refused request into a number, a message or a ClientError. The error holds a variant of
 * protocol errors and request errors; kind() numbers the alternatives, fmt_operation_request_error
 * words them, and client_error_from_operation_request_error wraps that wording for callers of the
 * client.
 */
#include "quorvelin/core/request/operation_request_error.hpp"

#include <format>

#include "error/overloaded.hpp"

namespace quorvelin::core {

namespace ore = operation_request_errors;

std::uint8_t OperationRequestError::kind() const {
    // A wrapped protocol error keeps its own number.
    if (const auto* protocol = std::get_if<protocol::ProtocolError>(&value_)) {
        return static_cast<std::uint8_t>(protocol->kind());
    }
    // Follows the order of the variant's alternatives: index 3 gives 15. Reordering or inserting
    // an alternative changes the numbers after it.
    return static_cast<std::uint8_t>(12 + value_.index());
}

std::string fmt_operation_request_error(const OperationRequestError& error) {
    using S = std::string;
    // There is no catch-all handler, so a new alternative needs one of its own here. The handlers
    // must share one return type, which is why the literals are wrapped in S.
    return std::visit(
        detail::Overloaded{
            [](const protocol::ProtocolError& e) { return protocol::fmt_protocol_error(e); },
            [](const ore::UnknownRequestFlags& e) {
                return std::format("request flags contain unknown bits 0x{:02x}", e.bits);
            },
            [](const ore::ConflictingConditions&) {
                return S("if-absent and if-present conditions cannot be combined");
            },
            [](const ore::ZeroTtl&) { return S("SET TTL must be greater than zero milliseconds"); },
            [](const ore::TtlRequired&) { return S("SET TTL is required by ExplicitTtl"); },
            [](const ore::TtlNotAllowed&) {
                return S("SET TTL is not allowed by this expiration mode");
            },
            [](const ore::InvalidSetOptions&) { return S("SET options are invalid"); },
            [](const ore::InvalidNamespaceId&) {
                return S("namespace ID must be a positive non-zero u64");
            },
            [](const ore::InvalidNamespaceName& e) {
                return std::format("namespace name is invalid: {}", e.reason);
            },
            [](const ore::MissingNamespacePolicy&) { return S("namespace policy is missing"); },
            [](const ore::NamespacePolicyNotAllowed&) {
                return S("namespace policy is not allowed");
            },
            [](const ore::InvalidNamespacePolicy& e) {
                return std::format("namespace policy is invalid: {}", e.reason);
            },
            [](const ore::InvalidNamespaceRevision&) {
                return S("namespace revision must be positive");
            },
        },
        error.value());
}

ClientError client_error_from_operation_request_error(const OperationRequestError& error) {
    // Carries the text alone; the number from kind() is not passed on.
    return client_errors::Protocol{fmt_operation_request_error(error)};
}

}  // namespace quorvelin::core
