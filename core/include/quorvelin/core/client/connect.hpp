#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/config/client_options.hpp"
#include "quorvelin/core/config/transport_config.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/key/client_key_context.hpp"
#include "quorvelin/core/transport/transport.hpp"
#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// What connect needs of a validated configuration.
struct CoreConnectPlan {
    std::string host{};  // the endpoint's host text
    std::uint16_t port = 0;
    std::optional<runtime::SocketAddress> address{};  // the host was an IP literal
    std::uint64_t max_in_flight_bytes = 0;
    // Everything but the server address, which connect finds.
    ClientCoreSettings settings{};
};

// What the core keeps of a validated configuration; the endpoint's host and port only
// serve the one name resolution.
CoreConnectPlan core_connect_plan(TransportConfig config);

// Steps of connect after validation: the connect deadline, the server address (the first
// one resolved, kept for every reconnect), the client's budget, the first connection and
// its negotiated protocol, then the core. Sends no request. Whatever was built is
// released on failure.
runtime::Task<std::expected<std::shared_ptr<ClientCore>, ClientError>> connect_core(
    std::shared_ptr<const Transport> transport, CoreConnectPlan plan);

// A connected client: its core and its key state, both shared and thread-safe.
struct ConnectedClient {
    std::shared_ptr<ClientCore> core;
    std::shared_ptr<const ClientKeyContext> key_context;
};

// The only way a client comes into existence: validates the options, connects over
// `transport` (the transport picks the runtime that must drive the call), then builds the
// key context, so a rejected value-protection setting is reported after the server
// accepted the handshake and leaves no connection behind. Sends no request.
runtime::Task<std::expected<ConnectedClient, ClientError>> connect_client(
    std::shared_ptr<const Transport> transport, ClientOptions options);

}  // namespace quorvelin::core
