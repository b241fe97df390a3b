#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <expected>
#include <span>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"

namespace quorvelin::core {

// Run before every connection attempt: checks the ALPN list and the key-exchange groups
// (Configuration on "tls.alpn_protocols" or "tls.kx_groups") and forces early data and
// session resumption off.
std::expected<void, ClientError> enforce_tls_policy(TlsClientConfig& config);

// Run after every established connection; failures are Connection errors.
std::expected<void, ClientError> check_negotiated_alpn(const AlpnProfile& profile,
                                                       std::span<const std::uint8_t> negotiated);

// Run on a TLS-over-TCP connection right after its handshake: TLS 1.3, "quorvelin/1" and
// X25519MLKEM768, each a Connection error when missing.
std::expected<void, ClientError> verify_negotiated_tls_session(SSL& ssl);

}  // namespace quorvelin::core
