/*
 * Deletes one item and tells the caller whether it was there. The pipeline gets a builder for the
 * request and a validator that maps the answer's status to an outcome through a small table.
 */
#include "quorvelin/core/item/delete.hpp"

#include <utility>

#include "item/item_request.hpp"
#include "quorvelin/core/execution/request_pipeline.hpp"

namespace quorvelin::core {

std::expected<DeleteOutcome, ClientError> validate_delete_response(
    protocol::ResponseFrame response, RequestBudgetReservation reservation) {
    using item_detail::StatusOutcome;
    using S = protocol::ResponseStatus;
    // An absent item is an outcome here, not an error. Deleted with no payload gives
    // DeleteOutcome::Deleted, Deleted with 3 bytes gives the payload error, and a status outside
    // the table gives the unexpected status error whatever its payload.
    static constexpr std::array<StatusOutcome<DeleteOutcome>, 2> OUTCOMES{{
        {S::NotFound, DeleteOutcome::NotFound},
        {S::Deleted, DeleteOutcome::Deleted},
    }};
    return item_detail::outcome_of_empty_answer(
        Operation::Delete, "DELETE domain responses must have an empty payload", OUTCOMES,
        std::move(response), std::move(reservation));
}

runtime::Task<std::expected<DeleteOutcome, ClientError>> delete_item(
    std::shared_ptr<ClientCore> core, NamespaceId namespace_id, ItemId item_id) {
    // The builder captures both IDs by value, so it does not refer to this function's parameters
    // after the task is returned.
    return execute_built_request(
        std::move(core),
        [namespace_id, item_id] {
            return item_detail::item_request(namespace_id, item_id, operation_traits::DELETE);
        },
        validate_delete_response);
}

runtime::Task<std::expected<DeleteOutcome, ClientError>> client_delete(
    const ConnectedClient& client, NamespaceId namespace_id, ItemId item_id) {
    return delete_item(client.core, namespace_id, item_id);
}

}  // namespace quorvelin::core
