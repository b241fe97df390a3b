/*
 * Checks and builds the ALPN names that the client offers in its TLS handshake. A name is a fixed
 * prefix followed by a decimal version; parse_alpn_protocol reads it strictly, so that one version
 * has one spelling. Whether the names come as text or as version numbers, validate_alpn_profile
 * makes the decision, and what it accepts is a single name, kQuorvelinAlpn, with minimum version
 * 1.
 */
#include "quorvelin/core/tls/alpn_profile.hpp"

#include <format>
#include <limits>
#include <utility>

#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::core {

namespace {

constexpr std::string_view kAlpnPrefix = "quorvelin/";

}  // namespace

std::expected<std::uint32_t, std::string_view> parse_alpn_protocol(
    std::span<const std::uint8_t> protocol) {
    const std::string_view text(reinterpret_cast<const char*>(protocol.data()), protocol.size());
    return parse_alpn_protocol(text);
}

std::expected<std::uint32_t, std::string_view> parse_alpn_protocol(std::string_view protocol) {
    if (!protocol.starts_with(kAlpnPrefix)) {
        return std::unexpected("must start with quorvelin/");
    }
    const auto version = protocol.substr(kAlpnPrefix.size());
    if (version.empty()) {
        return std::unexpected("version is missing");
    }
    // A lone 0 gets through here and is refused at the end as not greater than zero, while 01 is
    // refused at once.
    if (version.size() > 1 && version.front() == '0') {
        return std::unexpected("version must not contain leading zeroes");
    }
    // The digits are checked in a pass of their own, so a long number with a stray letter reports
    // the letter and not the range.
    for (const char c : version) {
        if (c < '0' || c > '9') {
            return std::unexpected("version must contain only decimal digits");
        }
    }
    std::uint64_t value = 0;
    for (const char c : version) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value cannot wrap: it is at most 4294967295
        // before the next step, which makes at most 42949672959. An input of 4294967296 stops at
        // its last digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected("version is outside the positive u32 range");
        }
    }
    if (value == 0) {
        return std::unexpected("version must be greater than zero");
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::string> format_alpn_protocols(std::span<const std::uint32_t> versions) {
    std::vector<std::string> protocols;
    protocols.reserve(versions.size());
    for (const auto version : versions) {
        protocols.push_back(std::format("quorvelin/{}", version));
    }
    return protocols;
}

std::expected<AlpnProfile, ClientError> validate_alpn_profile(std::vector<std::string> protocols,
                                                              std::uint32_t minimum_version) {
    if (protocols.empty()) {
        return std::unexpected(
            configuration_error("alpn.protocols", "must contain at least one protocol"));
    }
    if (minimum_version == 0) {
        return std::unexpected(
            configuration_error("alpn.minimum_version", "must be greater than zero"));
    }
    // Zero has been refused above with a message of its own; 2 and higher end here.
    if (minimum_version != 1) {
        return std::unexpected(
            configuration_error("alpn.minimum_version", "only protocol version 1 is supported"));
    }
    if (protocols.size() > 1) {
        return std::unexpected(
            configuration_error("alpn.protocols", "only quorvelin/1 is supported"));
    }
    if (const auto version = parse_alpn_protocol(protocols.front()); !version) {
        return std::unexpected(configuration_error(
            "alpn.protocols", std::format("entry 0 is invalid: {}", version.error())));
    }
    // Catches names that are well formed but carry another version.
    if (protocols.front() != kQuorvelinAlpn) {
        return std::unexpected(configuration_error(
            "alpn.protocols",
            std::format("protocol {} is unsupported; only quorvelin/1 is supported",
                        protocols.front())));
    }
    return AlpnProfile{std::move(protocols), 1};
}

std::expected<AlpnProfile, ClientError> alpn_profile_from_versions(
    std::span<const std::uint32_t> versions, std::uint32_t minimum_version) {
    // Goes through text, so an empty list and a version of 0 meet the same refusals as configured
    // names.
    return validate_alpn_profile(format_alpn_protocols(versions), minimum_version);
}

AlpnProfile generated_alpn_profile() {
    if (!parse_alpn_protocol(kQuorvelinAlpn)) {
        internal_fault("the generated QuorVelin ALPN must contain a positive version");
    }
    return AlpnProfile{{std::string(kQuorvelinAlpn)}, 1};
}

}  // namespace quorvelin::core
