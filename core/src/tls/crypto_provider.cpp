/*
 * Builds a new shared, read-only provider on each call, with a single key exchange group and three
 * TLS 1.3 cipher suites.
 */
#include "quorvelin/core/tls/crypto_provider.hpp"

namespace quorvelin::core {

std::shared_ptr<const CryptoProvider> hybrid_kx_crypto_provider() {
    return std::make_shared<const CryptoProvider>(CryptoProvider{
        .key_exchange_groups = {kHybridKeyExchangeGroup},
        .tls13_cipher_suites = {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                "TLS_CHACHA20_POLY1305_SHA256"},
    });
}

}  // namespace quorvelin::core
