#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "quorvelin/core/namespace/namespace_policy.hpp"

namespace quorvelin::native {

inline constexpr std::size_t MAX_NAMESPACE_NAME_BYTES = 255;

// The policy of the flags byte (the descriptor's policy byte layout) and a default TTL
// that goes with fixed TTL only; a refusal is the caller's failure text.
std::expected<core::NamespacePolicy, std::string> read_namespace_policy(
    std::uint8_t policy_flags, std::uint64_t default_ttl_ms);

}  // namespace quorvelin::native
