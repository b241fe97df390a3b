/*
 * Joins a certificate chain and a private key into an identity, taking both over by move, and
 * refuses a chain that holds no certificate.
 */
#include "quorvelin/core/tls/client_identity.hpp"

#include <utility>

namespace quorvelin::core {

std::expected<ClientIdentity, ClientError> client_identity_from_parts(
    std::vector<CertificateDer> certificate_chain, PrivateKeyDer private_key) {
    if (certificate_chain.empty()) {
        return std::unexpected(
            configuration_error("client_identity.certificate_chain", "must not be empty"));
    }
    return ClientIdentity{std::move(certificate_chain), std::move(private_key)};
}

}  // namespace quorvelin::core
