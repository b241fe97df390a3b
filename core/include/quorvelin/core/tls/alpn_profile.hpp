#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/core/error/client_error.hpp"

namespace quorvelin::core {

inline constexpr std::string_view kQuorvelinAlpn = "quorvelin/1";

// The ALPN protocols the client offers and the lowest version it accepts.
struct AlpnProfile {
    std::vector<std::string> protocols;
    std::uint32_t minimum_version;
    bool operator==(const AlpnProfile&) const = default;
};

// The positive version of "quorvelin/<version>", or the fixed reason it is not one.
std::expected<std::uint32_t, std::string_view> parse_alpn_protocol(
    std::span<const std::uint8_t> protocol);
std::expected<std::uint32_t, std::string_view> parse_alpn_protocol(std::string_view protocol);

std::vector<std::string> format_alpn_protocols(std::span<const std::uint32_t> versions);

// Configuration errors on "alpn.protocols" or "alpn.minimum_version".
std::expected<AlpnProfile, ClientError> validate_alpn_profile(std::vector<std::string> protocols,
                                                              std::uint32_t minimum_version);
std::expected<AlpnProfile, ClientError> alpn_profile_from_versions(
    std::span<const std::uint32_t> versions, std::uint32_t minimum_version);

// ["quorvelin/1"], minimum version 1.
AlpnProfile generated_alpn_profile();

}  // namespace quorvelin::core
