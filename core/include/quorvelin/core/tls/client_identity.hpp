#pragma once

#include <expected>
#include <vector>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/tls/private_key_der.hpp"

namespace quorvelin::core {

// The client's certificate for TLS client authentication. The key bytes are wiped when the
// identity is released.
struct ClientIdentity {
    std::vector<CertificateDer> certificate_chain;  // end-entity certificate first
    PrivateKeyDer private_key;
};

// Fails with Configuration on "client_identity.certificate_chain" for an empty chain.
std::expected<ClientIdentity, ClientError> client_identity_from_parts(
    std::vector<CertificateDer> certificate_chain, PrivateKeyDer private_key);

}  // namespace quorvelin::core
