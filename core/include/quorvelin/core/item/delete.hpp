#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/protocol/response_frame.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// What the server did with a DELETE; NotFound (no such item) is an answer, not an error.
enum class DeleteOutcome : std::uint8_t { Deleted = 0, NotFound = 1 };

// Deleted and NotFound with an empty payload; releases the payload and its share before
// it answers.
std::expected<DeleteOutcome, ClientError> validate_delete_response(
    protocol::ResponseFrame response, RequestBudgetReservation reservation);

// Removes the item from the namespace, with one attempt. A namespace ID of 0 is refused
// before the closed check and registers nothing; a failure after the request may have
// reached the server is an AmbiguousOutcome. (`delete` is a keyword.)
runtime::Task<std::expected<DeleteOutcome, ClientError>> delete_item(
    std::shared_ptr<ClientCore> core, NamespaceId namespace_id, ItemId item_id);

// The connected client's DELETE: `delete_item` on its core.
runtime::Task<std::expected<DeleteOutcome, ClientError>> client_delete(
    const ConnectedClient& client, NamespaceId namespace_id, ItemId item_id);

}  // namespace quorvelin::core
