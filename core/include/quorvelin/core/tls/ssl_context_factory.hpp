#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"

namespace quorvelin::core {

enum class TlsTransport : std::uint8_t {
    TlsOverTcp,
    Quic,
    // QUIC on a stack of our own: a plain TLS connection object whose records go through
    // OpenSSL's QUIC TLS callbacks instead of OpenSSL's QUIC stack.
    QuicTlsCallbacks,
};

// A new client SSL_CTX for one transport: TLS 1.3 only, the provider's groups and cipher
// suites, server verification over the configuration's roots, the client identity if any,
// the ALPN list, and no session cache, tickets or early data. Failures are Tls errors.
std::expected<SslCtxPtr, ClientError> create_ssl_context(const TlsClientConfig& config,
                                                         TlsTransport transport);

// Sets the name sent in SNI (DNS names only) and checked against the server's certificate
// (a DNS name or an IP address literal). Failures are Tls errors.
std::expected<void, ClientError> set_verified_server_name(SSL& ssl, std::string_view server_name);

}  // namespace quorvelin::core
