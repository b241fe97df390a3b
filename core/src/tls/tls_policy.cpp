/*
 * Holds a client TLS setup to one ALPN protocol and one key exchange group before the handshake,
 * and checks what the server picked after it. enforce_tls_policy works on the configuration,
 * verify_negotiated_tls_session on an SSL session, and check_negotiated_alpn on raw protocol bytes
 * measured against a profile. A refusal comes back as a ClientError: a configuration error from
 * the first, a connection error from the other two.
 */
#include "quorvelin/core/tls/tls_policy.hpp"

#include <algorithm>
#include <cstring>
#include <format>
#include <string>
#include <string_view>

#include "quorvelin/value/utf8.hpp"

namespace quorvelin::core {

namespace {

// The view borrows the bytes, so it must not outlive them.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::expected<void, ClientError> enforce_tls_policy(TlsClientConfig& config) {
    // The size test comes first because front() on an empty list is undefined; an empty list is
    // refused like a wrong one.
    if (config.alpn_protocols.size() != 1 || config.alpn_protocols.front() != kQuorvelinAlpn) {
        return std::unexpected(
            configuration_error("tls.alpn_protocols", "must offer only quorvelin/1"));
    }
    if (!config.provider || config.provider->key_exchange_groups.size() != 1 ||
        config.provider->key_exchange_groups.front() != kHybridKeyExchangeGroup) {
        return std::unexpected(
            configuration_error("tls.kx_groups", "must offer only X25519MLKEM768"));
    }
    // Written only once both checks have passed, so a refused config keeps its own values.
    config.early_data = false;
    config.session_resumption = false;
    return {};
}

// The tests narrow step by step: offered at all, well formed, new enough, and last the one
// protocol this client speaks. A profile may list more than kQuorvelinAlpn, so passing the first
// test is not enough.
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
        return std::unexpected(client_errors::Connection{std::format(
            "client does not implement negotiated ALPN {}", value::decode_utf8_lossy(negotiated))});
    }
    return {};
}

std::expected<void, ClientError> verify_negotiated_tls_session(SSL& ssl) {
    if (SSL_version(&ssl) != TLS1_3_VERSION) {
        return std::unexpected(client_errors::Connection{"server did not negotiate TLS 1.3"});
    }
    // OpenSSL lends a pointer into the session and leaves it null when no protocol was agreed. The
    // bytes have no terminating zero, so the length must go with them.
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
