#include "quorvelin/core/tls/tls_policy.hpp"

#include <algorithm>
#include <cstring>
#include <format>
#include <string>
#include <string_view>

namespace quorvelin::core {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // The longest valid prefix of a broken sequence becomes one replacement character.
        std::size_t valid = 1;
        while (valid < length && i + valid < bytes.size()) {
            const std::uint8_t b = bytes[i + valid];
            const std::uint8_t lo = valid == 1 ? low : 0x80;
            const std::uint8_t hi = valid == 1 ? high : 0xBF;
            if (b < lo || b > hi) {
                break;
            }
            ++valid;
        }
        if (valid == length) {
            out.append(as_text(bytes.subspan(i, length)));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += valid;
    }
    return out;
}

}  // namespace

std::expected<void, ClientError> enforce_tls_policy(TlsClientConfig& config) {
    if (config.alpn_protocols.size() != 1 || config.alpn_protocols.front() != kQuorvelinAlpn) {
        return std::unexpected(
            configuration_error("tls.alpn_protocols", "must offer only quorvelin/1"));
    }
    if (!config.provider || config.provider->key_exchange_groups.size() != 1 ||
        config.provider->key_exchange_groups.front() != kHybridKeyExchangeGroup) {
        return std::unexpected(
            configuration_error("tls.kx_groups", "must offer only X25519MLKEM768"));
    }
    config.early_data = false;
    config.session_resumption = false;
    return {};
}

std::expected<void, ClientError> check_negotiated_alpn(const AlpnProfile& profile,
                                                       std::span<const std::uint8_t> negotiated) {
    const auto text = as_text(negotiated);
    if (std::ranges::find(profile.protocols, text) == profile.protocols.end()) {
        return std::unexpected(
            client_errors::Connection{"server negotiated an ALPN protocol that was not offered"});
    }
    const auto version = parse_alpn_protocol(negotiated);
    if (!version) {
        return std::unexpected(client_errors::Connection{
            std::format("server negotiated an invalid ALPN protocol: {}", version.error())});
    }
    if (*version < profile.minimum_version) {
        return std::unexpected(client_errors::Connection{
            std::format("server negotiated ALPN version {}, below client minimum {}", *version,
                        profile.minimum_version)});
    }
    if (text != kQuorvelinAlpn) {
        return std::unexpected(client_errors::Connection{
            std::format("client does not implement negotiated ALPN {}", lossy_utf8(negotiated))});
    }
    return {};
}

std::expected<void, ClientError> verify_negotiated_tls_session(SSL& ssl) {
    if (SSL_version(&ssl) != TLS1_3_VERSION) {
        return std::unexpected(client_errors::Connection{"server did not negotiate TLS 1.3"});
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    SSL_get0_alpn_selected(&ssl, &alpn, &alpn_length);
    if (alpn == nullptr ||
        as_text(std::span<const std::uint8_t>(alpn, alpn_length)) != kQuorvelinAlpn) {
        return std::unexpected(client_errors::Connection{"server did not negotiate quorvelin/1"});
    }
    const char* group = SSL_get0_group_name(&ssl);
    if (group == nullptr || std::strcmp(group, kHybridKeyExchangeGroup) != 0) {
        return std::unexpected(
            client_errors::Connection{"server did not negotiate X25519MLKEM768"});
    }
    return {};
}

}  // namespace quorvelin::core
