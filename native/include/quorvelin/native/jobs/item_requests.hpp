#pragma once

// The item requests behind the execute and structured-field jobs, with their inputs as
// plain values so the synchronous and the asynchronous jobs run the same bodies.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/request/set_options.hpp"
#include "quorvelin/core/value_format/budgeted_value.hpp"
#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::native {

using ItemOutcome = std::expected<NativeResult, core::ClientError>;

// The value, in each of the item requests below, comes with the part of the caller's input
// reservation that counts it: a SET hands that share on to its frame (the value, or its
// envelope, is then counted once), every other path gives it back with the value.

// The key is the item ID itself (read by the export; unread by codes that address no
// item): get, set and delete move the caller's bytes unchanged in the selected namespace;
// the value-format codes work in VESK0_NAMESPACE_ID. Ends in the record itself, so that a
// raw request runs in one task of its own. Not a task itself: the client and value are
// taken by the operation's task.
runtime::Task<NativeResult> execute_raw_operation(const core::ConnectedClient& client,
                                                  std::uint32_t operation,
                                                  const core::ItemId& item_id,
                                                  core::CountedBytes&& value,
                                                  core::SetOptions options);

// Codes 2, 3, 4 and 16 to 21.
bool is_exact_item_operation(std::uint32_t operation) noexcept;

// One of those codes on an item already located: get, set and delete move the caller's
// bytes unchanged, the value-format codes seal and open the envelope bound to the location.
runtime::Task<ItemOutcome> exact_item_operation(core::ConnectedClient client,
                                                std::uint32_t operation,
                                                core::NamespaceId namespace_id,
                                                core::ItemId item_id, core::CountedBytes value,
                                                core::SetOptions options);

// The key is a canonical key, turned into an item ID in the selected namespace; values
// travel in the envelope in the form the code names.
runtime::Task<ItemOutcome> dispatch_contract_operation(core::ConnectedClient client,
                                                       std::uint32_t operation,
                                                       std::vector<std::uint8_t> key,
                                                       core::CountedBytes value,
                                                       core::SetOptions options);

// One execute request to its record. The input reservation goes with the value (above), so
// it is given back before the record is returned, on every path. Not a task itself: the
// inputs move once, into the task that runs the request.
// With `raw` the item ID stands for the key, as execute_raw_operation reads it.
runtime::Task<NativeResult> execute_request(
    const core::ConnectedClient& client, bool raw, std::uint32_t operation,
    core::RequestBudgetReservation&& input_reservation, std::vector<std::uint8_t>&& key,
    const core::ItemId& item_id, std::vector<std::uint8_t>&& value, core::SetOptions options);

// A structured GET, SET or DELETE by canonical key to its record.
runtime::Task<NativeResult> structured_fields_request(core::ConnectedClient client,
                                                      std::uint32_t operation,
                                                      std::vector<std::uint8_t> canonical_key,
                                                      std::vector<std::uint8_t> value,
                                                      core::SetOptions options);

}  // namespace quorvelin::native
