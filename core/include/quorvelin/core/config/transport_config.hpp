#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/config/client_options.hpp"
#include "quorvelin/core/config/endpoint.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/core/value_format/value_codec.hpp"

namespace quorvelin::core {

// The validated connect configuration, kept for reconnects. Trust and identity live on only
// inside the TLS configuration.
struct TransportConfig {
    TlsClientConfig tls;
    std::optional<std::uint64_t> namespace_id;
    std::optional<NamespacePolicy> namespace_policy;
    Endpoint endpoint;
    AlpnProfile alpn;
    std::string namespace_name;
    TimeoutOptions timeouts;
    RetryOptions retry;
    std::uint64_t max_in_flight = 0;
    std::uint64_t max_in_flight_bytes = 0;
};

// Validates the options in a fixed order (the first failure wins) and builds the TLS
// configuration. The options are consumed either way; the caller takes the value-protection
// block out first if it still needs it.
std::expected<TransportConfig, ClientError> build_transport_config(ClientOptions options);

// The budget a value codec charges: the client's when the codec was given it, else the
// codec's own, created on first use.
std::shared_ptr<RequestBudget> value_codec_request_budget(const ValueCodec& codec);

}  // namespace quorvelin::core
