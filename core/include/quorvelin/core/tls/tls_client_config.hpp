#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/tls/client_identity.hpp"
#include "quorvelin/core/tls/crypto_provider.hpp"
#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/core/tls/server_trust.hpp"

namespace quorvelin::core {

enum class ServerVerifierKind : std::uint8_t {
    // The standard verifier over the roots the configuration was built with.
    ConfiguredRoots,
    // The platform verifier of the SkipVerification choice: chain, validity and server name
    // are verified all the same, against the platform's trusted roots.
    PlatformRoots,
};

struct ServerCertificateVerifier {
    ServerVerifierKind kind;
    SharedX509Store roots;  // every certificate in it is a trust anchor
};

// A parsed client certificate chain and its key. OpenSSL clears the key's private
// components when its last reference goes.
struct ClientAuthentication {
    std::vector<SharedX509> certificate_chain;  // end-entity certificate first
    SharedEvpPkey private_key;
};

// Everything an SSL context for either transport is made from. Copies share the OpenSSL
// objects, which are only read after the configuration is built.
struct TlsClientConfig {
    std::shared_ptr<const CryptoProvider> provider;
    ServerCertificateVerifier verifier;
    std::optional<ClientAuthentication> client_authentication;
    std::vector<std::string> alpn_protocols;
    bool early_data = false;
    bool session_resumption = false;
};

// Builds the configuration from the trust choice, the optional identity (consumed: its key
// bytes are wiped here) and the ALPN profile. Failures: Configuration on "server_trust" for
// custom trust without certificates; Tls with OpenSSL's or the trust loader's text.
std::expected<TlsClientConfig, ClientError> build_tls_client_config(
    ServerTrust trust, std::optional<ClientIdentity> identity, const AlpnProfile& alpn);

}  // namespace quorvelin::core
