#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorvelin::core {

inline constexpr const char* kHybridKeyExchangeGroup = "X25519MLKEM768";

// The algorithm choices a TLS configuration is built from, by their OpenSSL names.
// Signature verification, randomness and key loading are OpenSSL's defaults.
struct CryptoProvider {
    std::vector<std::string> key_exchange_groups;
    std::vector<std::string> tls13_cipher_suites;  // in order of preference
};

// Key exchange X25519MLKEM768 only; TLS_AES_256_GCM_SHA384, TLS_AES_128_GCM_SHA256 and
// TLS_CHACHA20_POLY1305_SHA256 in that order. A new provider on every call.
std::shared_ptr<const CryptoProvider> hybrid_kx_crypto_provider();

}  // namespace quorvelin::core
