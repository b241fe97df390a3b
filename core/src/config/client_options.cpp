/*
 * Builds client options from an endpoint and optional keys, then lets callers replace one setting
 * at a time. Each step takes the options by value and returns them, so calls can be chained; pass
 * them with std::move to avoid a copy. Nothing is validated here.
 */
#include "quorvelin/core/config/client_options.hpp"

#include <utility>

namespace quorvelin::core {

ClientOptions default_client_options(Endpoint endpoint, std::optional<ClientKeys> client_keys) {
    ClientOptions options;
    options.endpoint = std::move(endpoint);
    options.value_protection.client_keys = std::move(client_keys);
    return options;
}

ClientOptions options_with_alpn_profile(ClientOptions options, AlpnProfile alpn) {
    options.alpn = std::move(alpn);
    return options;
}

ClientOptions options_with_server_trust(ClientOptions options, ServerTrust trust) {
    options.server_trust = std::move(trust);
    return options;
}

ClientOptions options_with_client_identity(ClientOptions options, ClientIdentity identity) {
    options.client_identity = std::move(identity);
    return options;
}

ClientOptions options_with_keyring(ClientOptions options, ValueKeyring keyring) {
    options.value_protection.keyring = std::move(keyring);
    return options;
}

}  // namespace quorvelin::core
