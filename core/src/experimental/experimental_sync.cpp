/*
 * Asks the server for a sync of one namespace and reports only success or an error. It takes the
 * same path as the statistics request: resolve the selected namespace, check the ID, build the
 * record, run it through the pipeline. The validator accepts nothing but Ok with an empty payload.
 */
#include "quorvelin/core/experimental/experimental_sync.hpp"

#include "quorvelin/core/execution/request_pipeline.hpp"
#include "quorvelin/core/execution/status_admission.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"
#include "quorvelin/core/request/request_builders.hpp"

namespace quorvelin::core {

// Both arguments are taken by value, so the validator owns the payload and the reservation and
// gives up both on every path.
std::expected<void, ClientError> validate_experimental_sync_response(
    protocol::ResponseFrame response, RequestBudgetReservation reservation) {
    // Starts out as success, and the branches below only replace it with an error. It has to be
    // settled before the payload is cleared, since the second branch tests whether the payload is
    // empty.
    std::expected<void, ClientError> result;
    if (response.status != protocol::ResponseStatus::Ok) {
        result =
            std::unexpected(unexpected_status_error(Operation::ExperimentalSync, response.status));
    } else if (!response.payload.empty()) {
        result = std::unexpected(ClientError(client_errors::UnexpectedResponse{
            Operation::ExperimentalSync,
            "EXPERIMENTAL_SYNC success responses must have an empty payload"}));
    }
    response.payload = {};
    reservation.reset();
    return result;
}

runtime::Task<std::expected<void, ClientError>> experimental_sync_in_namespace(
    std::shared_ptr<ClientCore> core, std::uint64_t namespace_id) {
    if (auto valid = require_namespace_id(namespace_id); !valid) {
        co_return valid;
    }
    auto record = build_experimental_sync_request(namespace_id);
    if (!record) {
        co_return std::unexpected(client_error_from_operation_request_error(record.error()));
    }
    // The validator needs nothing from this call, so the plain function is passed without a
    // lambda.
    co_return co_await execute_request(std::move(core), std::move(*record),
                                       validate_experimental_sync_response);
}

runtime::Task<std::expected<void, ClientError>> experimental_sync(
    std::shared_ptr<ClientCore> core) {
    auto namespace_id = co_await resolve_selected_namespace(core);
    if (!namespace_id) {
        co_return std::unexpected(std::move(namespace_id.error()));
    }
    co_return co_await experimental_sync_in_namespace(std::move(core), *namespace_id);
}

}  // namespace quorvelin::core
