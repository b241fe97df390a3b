/*
 * Builds a connected client from its options: validates them, resolves the server's address, opens
 * the first connection and then builds the key context. Address lookup and connection setup share
 * one deadline made from the connect timeout. The first step that fails ends the work and its
 * error is passed on, without another try here.
 */
#include "quorvelin/core/client/connect.hpp"

#include "quorvelin/core/budget/request_deadline.hpp"
#include "quorvelin/core/client/connection_management.hpp"

namespace quorvelin::core {

// The parameters are taken by value, so they live in the coroutine's frame while it is suspended.
runtime::Task<std::expected<std::shared_ptr<ClientCore>, ClientError>> connect_core(
    std::shared_ptr<const Transport> transport, CoreConnectPlan plan) {
    const TimeoutDuration timeout = plan.settings.connect_timeout;
    auto deadline = request_deadline_from_timeout(timeout.seconds, timeout.nanoseconds);
    if (!deadline) {
        co_return std::unexpected(std::move(deadline.error()));
    }
    auto resolve_left = remaining_until_deadline(*deadline, Operation::DnsResolution);
    if (!resolve_left) {
        co_return std::unexpected(std::move(resolve_left.error()));
    }
    auto address = co_await transport->resolve_server_address(std::move(plan.host), plan.port,
                                                              plan.address, *resolve_left);
    if (!address) {
        co_return std::unexpected(std::move(address.error()));
    }
    // Kept in the settings, which later reconnects use too, so they go to this address without a
    // new lookup.
    plan.settings.server_address = *address;
    // The first connection and the client get the same budget, so both count against one limit.
    auto budget = new_request_budget(plan.max_in_flight_bytes);

    // Only the rest of the timeout is left: of 10 seconds, a lookup that took 4 leaves 6 for the
    // setup.
    auto setup_left = remaining_until_deadline(*deadline, Operation::ConnectionSetup);
    if (!setup_left) {
        co_return std::unexpected(std::move(setup_left.error()));
    }
    auto connection =
        co_await open_checked_connection(*transport, plan.settings, budget, *setup_left);
    if (!connection) {
        co_return std::unexpected(std::move(connection.error()));
    }
    // The settings are moved only now, since opening the connection read them by reference.
    co_return std::make_shared<ClientCore>(std::move(transport), std::move(plan.settings),
                                           std::move(budget), std::move(*connection));
}

// `server_address` stays empty until connect_core has resolved it, and a missing namespace ID
// becomes 0.
CoreConnectPlan core_connect_plan(TransportConfig config) {
    return CoreConnectPlan{
        .host = std::move(config.endpoint.host),
        .port = config.endpoint.port,
        .address = config.endpoint.address,
        .max_in_flight_bytes = config.max_in_flight_bytes,
        .settings =
            ClientCoreSettings{
                .tls_setup = std::move(config.tls),
                .server_name = std::move(config.endpoint.server_name),
                .server_address = {},
                .alpn_profile = std::move(config.alpn),
                .connect_timeout = config.timeouts.connect,
                .request_timeout = config.timeouts.request,
                .max_attempts = config.retry.max_attempts,
                .max_in_flight = config.max_in_flight,
                .namespace_id = config.namespace_id.value_or(0),
                .namespace_name = std::move(config.namespace_name),
                .namespace_policy = config.namespace_policy,
            },
    };
}

runtime::Task<std::expected<ConnectedClient, ClientError>> connect_client(
    std::shared_ptr<const Transport> transport, ClientOptions options) {
    // Taken out first: validation consumes the rest of the options.
    ValueProtectionOptions value_protection = std::move(options.value_protection);
    auto config = build_transport_config(std::move(options));
    if (!config) {
        co_return std::unexpected(std::move(config.error()));
    }
    auto core = co_await connect_core(std::move(transport), core_connect_plan(std::move(*config)));
    if (!core) {
        co_return std::unexpected(std::move(core.error()));
    }
    // Comes after the core because it takes the core's request budget, so a failure here is found
    // only once the connection is open.
    auto key_context =
        build_client_key_context(std::move(value_protection), (*core)->request_budget());
    if (!key_context) {
        // The core goes with its one reference to the new connection.
        co_return std::unexpected(std::move(key_context.error()));
    }
    co_return ConnectedClient{.core = std::move(*core), .key_context = std::move(*key_context)};
}

}  // namespace quorvelin::core
