/*
 * Defines the single error type for building requests and validating options: a variant that holds
 * either a protocol error or one of twelve small request errors. Code that finds a bad argument
 * creates the matching struct, which converts to OperationRequestError. Callers then branch on it
 * with get_if or kind, or turn it into display text or a ClientError. The order of the structs and
 * of the variant's alternatives must agree, because the kind numbers follow it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/protocol/protocol_error.hpp"

namespace quorvelin::core {

// Kinds 13 to 24 of OperationRequestError; kinds 0 to 12 are the ProtocolError kinds.
// Reasons are string literals.
namespace operation_request_errors {
struct UnknownRequestFlags {
    std::uint8_t bits;  // the flag bits outside the known ones
    bool operator==(const UnknownRequestFlags&) const = default;
};
// Structs without fields compare equal to any other of their type, so for these the alternative
// alone identifies the error.
struct ConflictingConditions {
    bool operator==(const ConflictingConditions&) const = default;
};
struct ZeroTtl {
    bool operator==(const ZeroTtl&) const = default;
};
struct TtlRequired {
    bool operator==(const TtlRequired&) const = default;
};
struct TtlNotAllowed {
    bool operator==(const TtlNotAllowed&) const = default;
};
struct InvalidSetOptions {
    bool operator==(const InvalidSetOptions&) const = default;
};
struct InvalidNamespaceId {
    bool operator==(const InvalidNamespaceId&) const = default;
};
struct InvalidNamespaceName {
    // A view that owns nothing, so it must refer to static text such as the constants below. A
    // view of a local string would dangle once the error is returned.
    std::string_view reason;
    bool operator==(const InvalidNamespaceName&) const = default;
};
struct MissingNamespacePolicy {
    bool operator==(const MissingNamespacePolicy&) const = default;
};
struct NamespacePolicyNotAllowed {
    bool operator==(const NamespacePolicyNotAllowed&) const = default;
};
struct InvalidNamespacePolicy {
    std::string_view reason;
    bool operator==(const InvalidNamespacePolicy&) const = default;
};
struct InvalidNamespaceRevision {
    bool operator==(const InvalidNamespaceRevision&) const = default;
};

// The limit counts octets, not characters: 128 two-octet characters make 256 octets, one too many.
inline constexpr std::string_view NAME_TOO_LONG = "namespace name exceeds 255 octets";
inline constexpr std::string_view NAME_NOT_UTF8 = "namespace name is not UTF-8";
// TTLs are unsigned, so 0 is the only value this can describe.
inline constexpr std::string_view FIXED_TTL_NOT_POSITIVE = "fixed namespace TTL must be positive";
}  // namespace operation_request_errors

// The error of request building and option validation.
class OperationRequestError {
  public:
    using Variant = std::variant<
        protocol::ProtocolError, operation_request_errors::UnknownRequestFlags,
        operation_request_errors::ConflictingConditions, operation_request_errors::ZeroTtl,
        operation_request_errors::TtlRequired, operation_request_errors::TtlNotAllowed,
        operation_request_errors::InvalidSetOptions, operation_request_errors::InvalidNamespaceId,
        operation_request_errors::InvalidNamespaceName,
        operation_request_errors::MissingNamespacePolicy,
        operation_request_errors::NamespacePolicyNotAllowed,
        operation_request_errors::InvalidNamespacePolicy,
        operation_request_errors::InvalidNamespaceRevision>;

    // Not explicit, so an alternative such as ZeroTtl converts by itself wherever this error is
    // expected. The constraint rejects types the variant cannot be built from, so they fail at the
    // call, not inside the constructor.
    template <class Alternative>
    requires std::is_constructible_v<Variant, Alternative> OperationRequestError(
        Alternative alternative)
        : value_(std::move(alternative)) {}  // NOLINT

    // 0 to 12: the ProtocolError kind; 13 to 24: the request kinds in declaration order.
    std::uint8_t kind() const;
    const Variant& value() const { return value_; }

    // Null when another alternative is held. The pointer refers into this object, so it must not
    // be used after the error is destroyed or assigned over.
    template <class Alternative>
    const Alternative* get_if() const {
        return std::get_if<Alternative>(&value_);
    }

    // Equal only when both hold the same alternative with equal fields. Reasons compare by text,
    // not by address.
    bool operator==(const OperationRequestError&) const = default;

  private:
    Variant value_;
};

// The display text (kinds 0 to 12 through fmt_protocol_error).
std::string fmt_operation_request_error(const OperationRequestError& error);
// ClientError Protocol carrying the error's display text.
ClientError client_error_from_operation_request_error(const OperationRequestError& error);

}  // namespace quorvelin::core
