#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/request/operation_request_error.hpp"

// The one encoded form of a namespace descriptor: be64 namespace ID, be64 revision, the
// policy byte, and with fixed_ttl the default TTL as a canonical vu128. Nothing else.
namespace quorvelin::core {

inline constexpr std::size_t NAMESPACE_DESCRIPTOR_FIXED_BYTES = 16;
inline constexpr std::string_view NAMESPACE_DEFAULT_TTL_CONTEXT = "namespace default TTL";
inline constexpr std::string_view POLICY_RESERVED_BITS = "namespace policy contains reserved bits";
inline constexpr std::string_view POLICY_RESERVED_EXPIRATION =
    "namespace default expiration is reserved";

// Policy byte bits: 0-1 default expiration (0 no_expiry, 1 fixed_ttl), 2 expiration
// override allowed, 3 eviction protected, 4 eviction override allowed, 5-7 zero.
inline constexpr std::uint8_t POLICY_FIXED_TTL = 0x01;
inline constexpr std::uint8_t POLICY_EXPIRATION_OVERRIDE_ALLOWED = 0x04;
inline constexpr std::uint8_t POLICY_EVICTION_PROTECTED = 0x08;
inline constexpr std::uint8_t POLICY_EVICTION_OVERRIDE_ALLOWED = 0x10;

// The override and eviction bits of a policy byte, with `ttl` as its default expiration;
// the expiration bits and bits 5-7 are the caller's to check.
NamespacePolicy namespace_policy_from_byte(std::uint8_t policy_byte,
                                           std::optional<std::uint64_t> ttl);

// Reads only `bytes`; allocates nothing.
std::expected<NamespaceDescriptor, OperationRequestError> decode_namespace_descriptor(
    std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, OperationRequestError> encode_namespace_descriptor(
    const NamespaceDescriptor& descriptor);
// The policy byte and, with fixed_ttl, the TTL's vu128 (1 to 10 bytes).
std::expected<std::vector<std::uint8_t>, OperationRequestError> encode_namespace_policy(
    const NamespacePolicy& policy);

}  // namespace quorvelin::core
