#pragma once

#include <openssl/ssl.h>

#include <expected>
#include <string_view>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/tls/crypto_provider.hpp"
#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"

namespace quorvelin::core::detail {

// A Tls error carrying OpenSSL's queued errors after `what`.
ClientError openssl_tls_error(std::string_view what);

// TLS 1.3 only, the provider's groups and cipher suites.
std::expected<void, ClientError> apply_crypto_provider(SSL_CTX& ctx,
                                                       const CryptoProvider& provider);

std::expected<void, ClientError> apply_client_authentication(SSL_CTX& ctx,
                                                             const ClientAuthentication& auth);

}  // namespace quorvelin::core::detail
