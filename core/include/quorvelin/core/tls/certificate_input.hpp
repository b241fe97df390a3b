#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/tls/private_key_der.hpp"

namespace quorvelin::core {

// One DER certificate as the caller handed it in; parsed only when a configuration is built.
using CertificateDer = std::vector<std::uint8_t>;

// Certificate bytes, DER or PEM, to a non-empty list of DER certificates. Failures are
// Configuration errors on field "certificate".
std::expected<std::vector<CertificateDer>, ClientError> parse_certificate_input(
    std::span<const std::uint8_t> input);

// Private key bytes, DER (PKCS#8, PKCS#1 or SEC1) or PEM, to a tagged DER key. Failures are
// Configuration errors on field "private_key".
std::expected<PrivateKeyDer, ClientError> parse_private_key_input(
    std::span<const std::uint8_t> input);

}  // namespace quorvelin::core
