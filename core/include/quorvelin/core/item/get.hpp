#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/request/request_record.hpp"
#include "quorvelin/core/value_format/budgeted_value.hpp"
#include "quorvelin/protocol/response_frame.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// A found value, or nothing when the item does not exist.
using GetResult = std::expected<std::optional<BudgetedValue>, ClientError>;

// Ok: the payload as a value holding no share of the budget (the response's share is
// released here). NotFound with an empty payload: absent. Releases what it does not keep.
GetResult validate_get_response(protocol::ResponseFrame response,
                                RequestBudgetReservation reservation);

// As validate_get_response, except that a found value keeps the response's share, so its
// bytes stay counted until the value is consumed or dropped.
GetResult validate_get_with_reservation_response(protocol::ResponseFrame response,
                                                 RequestBudgetReservation reservation);

// The record of a GET by item ID, or the refusal of namespace ID 0 (nothing registered or
// sent). For a caller that awaits the pipeline itself, with validate_get_response in its
// check: no task between its own and the pipeline's.
std::expected<RequestRecord, ClientError> get_request(NamespaceId namespace_id,
                                                      const ItemId& item_id);

// GET by item ID in a namespace; the value comes back as plain bytes, no longer counted in
// the budget. A namespace ID of 0 is refused before anything is registered or sent.
runtime::Task<GetResult> get(std::shared_ptr<ClientCore> core, NamespaceId namespace_id,
                             ItemId item_id);

// The same GET for callers that go on opening the value: its bytes stay counted in the
// client's budget until the value is consumed or its last holder dropped.
runtime::Task<GetResult> get_with_reservation(std::shared_ptr<ClientCore> core,
                                              NamespaceId namespace_id, ItemId item_id);

}  // namespace quorvelin::core
