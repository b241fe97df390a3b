#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorvelin/core/tls/secret_bytes.hpp"

namespace quorvelin::core {

enum class PrivateKeyFormat : std::uint8_t {
    Pkcs8,  // PrivateKeyInfo or OneAsymmetricKey
    Pkcs1,  // RSAPrivateKey
    Sec1,   // ECPrivateKey
};

std::string_view private_key_format_name(PrivateKeyFormat format);

// A DER private key tagged with its format. The bytes are wiped when released.
struct PrivateKeyDer {
    PrivateKeyFormat format;
    SecretBytes der;
};

// Recognises a DER private key by the shape of its outer structure alone; the key itself is
// parsed only when it is loaded into a TLS configuration.
std::optional<PrivateKeyFormat> classify_der_private_key(std::span<const std::uint8_t> der);

}  // namespace quorvelin::core
