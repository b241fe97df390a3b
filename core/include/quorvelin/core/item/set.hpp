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
#include "quorvelin/core/request/set_options.hpp"
#include "quorvelin/core/value_format/budgeted_value.hpp"
#include "quorvelin/protocol/response_frame.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// What the server did with a SET. NotStored (the condition did not hold) is an answer,
// not an error.
enum class SetOutcome : std::uint8_t { Created = 0, Replaced = 1, NotStored = 2 };

// The options unchanged, or Configuration {"set.time_to_live_ms"} for a TTL of 0.
std::expected<SetOptions, ClientError> validate_set_options(const SetOptions& options);

// Created, Replaced and NotStored with an empty payload; releases the payload and its
// share before it answers.
std::expected<SetOutcome, ClientError> validate_set_response(protocol::ResponseFrame response,
                                                             RequestBudgetReservation reservation);

// Writes `value` under the item in the namespace, with one attempt. The checks (namespace
// ID, TTL, then the request's own) come before the closed check and register nothing. The
// value's share of the budget, when the value alone holds it, becomes part of the frame's
// reservation at the send step, which then counts only the rest of the frame; a shared
// one is let go when the request is built. A failure after the request may have reached
// the server is an AmbiguousOutcome. The value is consumed either way.
runtime::Task<std::expected<SetOutcome, ClientError>> set(std::shared_ptr<ClientCore> core,
                                                          NamespaceId namespace_id, ItemId item_id,
                                                          BudgetedValue value, SetOptions options);

// The connected client's SET: `set` on its core.
runtime::Task<std::expected<SetOutcome, ClientError>> client_set(const ConnectedClient& client,
                                                                 NamespaceId namespace_id,
                                                                 ItemId item_id,
                                                                 BudgetedValue value,
                                                                 SetOptions options);

}  // namespace quorvelin::core
