#pragma once

#include <expected>
#include <memory>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/protocol/response_frame.hpp"
#include "quorvelin/runtime/task.hpp"

// EXPERIMENTAL_SYNC changes nothing the client can see, yet the server may act on it:
// one attempt, a failure once the request was written is ambiguous, and abandoning it
// after the write marks the connection failed.
namespace quorvelin::core {

// Ok with an empty payload. Releases the payload and its reservation on every path.
std::expected<void, ClientError> validate_experimental_sync_response(
    protocol::ResponseFrame response, RequestBudgetReservation reservation);

// A namespace ID of 0 is refused before anything else, even on a closed client.
runtime::Task<std::expected<void, ClientError>> experimental_sync_in_namespace(
    std::shared_ptr<ClientCore> core, std::uint64_t namespace_id);

// In the selected namespace, resolving it first.
runtime::Task<std::expected<void, ClientError>> experimental_sync(std::shared_ptr<ClientCore> core);

}  // namespace quorvelin::core
