/*
 * Assembles a client around a connection that is already open, taking over its transport, settings
 * and budget and copying the chosen namespace out of the settings.
 */
#include "quorvelin/core/client/client_core.hpp"

namespace quorvelin::core {

ClientCore::ClientCore(std::shared_ptr<const Transport> transport, ClientCoreSettings settings,
                       std::shared_ptr<RequestBudget> budget,
                       std::shared_ptr<TransportConnection> first_connection)
    : transport_(std::move(transport)),
      settings_(std::move(settings)),
      budget_(std::move(budget)),
      slot_(std::move(first_connection)),
      // Spreads the back-off of clients that fail together.
      reconnect_flight_(
          static_cast<std::uint64_t>(runtime::Clock::now().time_since_epoch().count()) ^
          reinterpret_cast<std::uintptr_t>(this)),
      requests_(status_) {
    // Read from `settings_`, because the `settings` parameter has already been moved from.
    selected_namespace_.namespace_id.store(settings_.namespace_id);
    selected_namespace_.configured_name = settings_.namespace_name;
    selected_namespace_.configured_policy = settings_.namespace_policy;
}

}  // namespace quorvelin::core
