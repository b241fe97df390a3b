#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/client/connection_slot.hpp"
#include "quorvelin/core/client/connection_state.hpp"
#include "quorvelin/core/client/reconnect_flight.hpp"
#include "quorvelin/core/client/request_correlation.hpp"
#include "quorvelin/core/config/timeout_duration.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/core/transport/transport.hpp"
#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/socket_address.hpp"

namespace quorvelin::core {

// The client's selected namespace: the cached ID (0: none yet), the lock that makes its
// first open single-flight, and what that open asks for.
struct SelectedNamespace {
    std::atomic<NamespaceId> namespace_id{0};
    runtime::AsyncMutex open_lock;
    std::string configured_name;
    std::optional<NamespacePolicy> configured_policy;
};

// What connect fixes for the life of a client.
struct ClientCoreSettings {
    TlsClientConfig tls_setup{};  // copied for every connection opened
    std::string server_name{};
    runtime::SocketAddress server_address{};  // resolved once; reconnects dial it again
    AlpnProfile alpn_profile{};
    TimeoutDuration connect_timeout{};
    TimeoutDuration request_timeout{};
    std::uint64_t max_attempts = 1;
    std::uint64_t max_in_flight = 1;
    NamespaceId namespace_id = 0;  // 0: none preselected
    std::string namespace_name{};
    std::optional<NamespacePolicy> namespace_policy = NamespacePolicy{};
};

// The shared state of one connected client. Every operation holds a shared reference to
// it while it runs; it is thread-safe. Always made shared: a connect that outlives the
// request that started it refers to it weakly.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
  public:
    ClientCore(std::shared_ptr<const Transport> transport, ClientCoreSettings settings,
               std::shared_ptr<RequestBudget> budget,
               std::shared_ptr<TransportConnection> first_connection);
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

    const Transport& transport() const { return *transport_; }
    const std::shared_ptr<const Transport>& shared_transport() const { return transport_; }
    const ClientCoreSettings& settings() const { return settings_; }
    const std::shared_ptr<RequestBudget>& request_budget() const { return budget_; }

    ConnectionStatus& status() { return status_; }
    ConnectionSlot& connection_slot() { return slot_; }
    ReconnectFlight& reconnect_flight() { return reconnect_flight_; }
    RequestCorrelationTable& requests() { return requests_; }
    SelectedNamespace& selected_namespace() { return selected_namespace_; }
    const SelectedNamespace& selected_namespace() const { return selected_namespace_; }

  private:
    std::shared_ptr<const Transport> transport_;
    ClientCoreSettings settings_;
    std::shared_ptr<RequestBudget> budget_;
    ConnectionSlot slot_;
    ReconnectFlight reconnect_flight_;
    ConnectionStatus status_;
    RequestCorrelationTable requests_;
    SelectedNamespace selected_namespace_;
};

}  // namespace quorvelin::core
