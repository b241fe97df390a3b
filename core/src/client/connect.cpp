#include "quorvelin/core/client/connect.hpp"

#include "quorvelin/core/budget/request_deadline.hpp"
#include "quorvelin/core/client/connection_management.hpp"

namespace quorvelin::core {

runtime::Task<std::expected<std::shared_ptr<ClientCore>, ClientError>> connect_core(
    std::shared_ptr<const Transport> transport, CoreConnectPlan plan) {
    const SecondsAndNanos timeout = plan.settings.connect_timeout;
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
    plan.settings.server_address = *address;
    auto budget = new_request_budget(plan.max_in_flight_bytes);

    auto setup_left = remaining_until_deadline(*deadline, Operation::ConnectionSetup);
    if (!setup_left) {
        co_return std::unexpected(std::move(setup_left.error()));
    }
    ConnectionOpenRequest request{
        .tls = plan.settings.tls_setup,
        .timeout = *setup_left,
        .server_address = plan.settings.server_address,
        .server_name = plan.settings.server_name,
        .budget = budget,
        .max_in_flight = plan.settings.max_in_flight,
    };
    auto connection = co_await open_checked_connection(*transport, std::move(request),
                                                       plan.settings.alpn_profile);
    if (!connection) {
        co_return std::unexpected(std::move(connection.error()));
    }
    co_return std::make_shared<ClientCore>(std::move(transport), std::move(plan.settings),
                                           std::move(budget), std::move(*connection));
}

}  // namespace quorvelin::core
