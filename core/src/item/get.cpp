/*
 * Reads one item, giving its bytes, an empty optional when it is absent, or an error. Two variants
 * send the same request and differ only in the validator: one ends the budget reservation as the
 * value is handed over, the other sends the reservation along with the value. Every status but Ok
 * goes through one shared path.
 */
#include "quorvelin/core/item/get.hpp"

#include <utility>

#include "item/item_request.hpp"
#include "quorvelin/core/execution/request_pipeline.hpp"

namespace quorvelin::core {
namespace {

// Every status but Ok: an empty NotFound means the item is absent.
GetResult absent_or_refused(protocol::ResponseFrame response,
                            RequestBudgetReservation reservation) {
    // Status and emptiness are read before the discard, which empties the payload; tested
    // afterwards, a NotFound that carried bytes would pass as a plain absence.
    const protocol::ResponseStatus status = response.status;
    const bool empty = response.payload.empty();
    item_detail::discard_response(response, reservation);
    // The status is judged before the payload, so a refused status is reported as such even if it
    // also carried bytes.
    if (status != protocol::ResponseStatus::NotFound) {
        return std::unexpected(unexpected_status_error(Operation::Get, status));
    }
    if (!empty) {
        return std::unexpected(ClientError(client_errors::UnexpectedResponse{
            Operation::Get, "NotFound response must have an empty payload"}));
    }
    return std::nullopt;
}

}  // namespace

GetResult validate_get_response(protocol::ResponseFrame response,
                                RequestBudgetReservation reservation) {
    if (response.status != protocol::ResponseStatus::Ok) {
        return absent_or_refused(std::move(response), std::move(reservation));
    }
    // The budget share is given back here, and nullopt marks a value that holds no reservation.
    reservation.reset();
    return budgeted_value_new(std::move(response.payload), std::nullopt);
}

// Moving the reservation into the result keeps the bytes counted while the caller holds them. An
// absent item or an error carries none, as the shared path has already reset it.
GetResult validate_get_with_reservation_response(protocol::ResponseFrame response,
                                                 RequestBudgetReservation reservation) {
    if (response.status != protocol::ResponseStatus::Ok) {
        return absent_or_refused(std::move(response), std::move(reservation));
    }
    return budgeted_value_new(std::move(response.payload), std::move(reservation));
}

std::expected<RequestRecord, ClientError> get_request(NamespaceId namespace_id,
                                                      const ItemId& item_id) {
    return item_detail::item_request(namespace_id, item_id, operation_traits::GET);
}

// The builder copies the IDs, as the returned task can outlive this call's parameters.
runtime::Task<GetResult> get(std::shared_ptr<ClientCore> core, NamespaceId namespace_id,
                             ItemId item_id) {
    return execute_built_request(
        std::move(core), [namespace_id, item_id] { return get_request(namespace_id, item_id); },
        validate_get_response);
}

runtime::Task<GetResult> get_with_reservation(std::shared_ptr<ClientCore> core,
                                              NamespaceId namespace_id, ItemId item_id) {
    return execute_built_request(
        std::move(core),
        [namespace_id, item_id] {
            return item_detail::item_request(namespace_id, item_id, operation_traits::GET);
        },
        validate_get_with_reservation_response);
}

}  // namespace quorvelin::core
