#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quorvelin/core/config/endpoint.hpp"
#include "quorvelin/core/config/timeout_duration.hpp"
#include "quorvelin/core/error/key_type.hpp"
#include "quorvelin/core/error/protection_profile.hpp"
#include "quorvelin/core/key/client_keys.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/tls/client_identity.hpp"
#include "quorvelin/core/tls/server_trust.hpp"
#include "quorvelin/core/value_format/value_codec.hpp"
#include "quorvelin/core/value_format/value_keyring.hpp"

namespace quorvelin::core {

struct TimeoutOptions {
    TimeoutDuration connect{5, 0};  // name resolution, connection setup, reconnect
    TimeoutDuration request{2, 0};  // one operation, from its start to its response
    bool operator==(const TimeoutOptions&) const = default;
};

struct RetryOptions {
    std::uint64_t max_attempts = 2;
    bool operator==(const RetryOptions&) const = default;
};

// The value-protection block. Read only when the client's key context is built, after the
// connection is up; its keys zero themselves when released.
struct ValueProtectionOptions {
    ValueCompressionOptions compression{
        .mode = ValueCompression::Zstd, .min_bytes = 0, .min_savings = 0, .level = 1};
    std::optional<ValueKeyring> keyring;  // present selects keyring mode
    // Set: a protected profile without client keys is an error; clear: falls back to none.
    bool encryption_profile_explicit = false;
    std::optional<ClientKeys> client_keys;
    ProtectionProfile profile = ProtectionProfile::Robust;
    KeyType key_type = KeyType::Bytes;
    KeySpec key_spec = KeySpec::NamespaceHash;
};

// The largest response frame: 64 MiB of payload plus the largest header.
inline constexpr std::uint64_t kMaxInFlightBytes = 67'108'883;

// The connect configuration before validation. Member paths are the setting paths that
// validation errors name.
struct ClientOptions {
    std::optional<std::uint64_t> namespace_id;  // non-zero when present
    // The policy an open on demand creates the namespace with; present by default.
    std::optional<NamespacePolicy> namespace_policy = NamespacePolicy{};
    std::optional<ClientIdentity> client_identity;
    Endpoint endpoint;
    AlpnProfile alpn = generated_alpn_profile();
    std::string namespace_name;
    ServerTrust server_trust = server_trust::System{};
    TimeoutOptions timeouts;
    RetryOptions retry;
    std::uint64_t max_in_flight = 256;  // stream lanes of one QUIC connection
    std::uint64_t max_in_flight_bytes = kMaxInFlightBytes;
    ValueProtectionOptions value_protection;
};

// The defaults around the given endpoint and client keys (absent: the client has none).
ClientOptions default_client_options(Endpoint endpoint, std::optional<ClientKeys> client_keys);

// Each replaces one setting; the replaced value is released (old value keys are wiped).
ClientOptions options_with_alpn_profile(ClientOptions options, AlpnProfile alpn);
ClientOptions options_with_server_trust(ClientOptions options, ServerTrust trust);
ClientOptions options_with_client_identity(ClientOptions options, ClientIdentity identity);
ClientOptions options_with_keyring(ClientOptions options, ValueKeyring keyring);

}  // namespace quorvelin::core
