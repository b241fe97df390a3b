#pragma once

// The value format on top of GET, SET and DELETE: reads that open the stored envelope,
// writes that seal or check the caller's value first, and the by-canonical-key bodies of
// the scripting host. A value error of a write is reported before anything is sent.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/item/delete.hpp"
#include "quorvelin/core/item/set.hpp"
#include "quorvelin/core/json/json_value.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/request/set_options.hpp"
#include "quorvelin/core/value_format/budgeted_value.hpp"
#include "quorvelin/runtime/task.hpp"
#include "quorvelin/value/structured_value.hpp"

namespace quorvelin::core {

template <class T>
using ProtectedResult = runtime::Task<std::expected<T, ClientError>>;

// The selected namespace (opened on first use), then the item ID of the canonical key in
// it under the client's KeySpec.
ProtectedResult<std::pair<NamespaceId, ItemId>> resolve_canonical_item(
    const ConnectedClient& client, const std::vector<std::uint8_t>& key);

// Reads: absent when the server has no such item; the response's bytes stay counted in
// the client's budget until the open is done with them.
ProtectedResult<std::optional<JsonValue>> protected_get_json(ConnectedClient client,
                                                             NamespaceId namespace_id,
                                                             ItemId item_id);
ProtectedResult<std::optional<value::StructuredValue>> protected_get_structured(
    ConnectedClient client, NamespaceId namespace_id, ItemId item_id);
// A caller-owned version-0 value, as stored.
ProtectedResult<std::optional<std::vector<std::uint8_t>>> protected_get_v0(ConnectedClient client,
                                                                           NamespaceId namespace_id,
                                                                           ItemId item_id);
// Stores the caller's version-0 value itself, without a copy and without an envelope.
// The writes below take the caller's value with its share of the budget: the share counts
// what is sent in its place (the value itself, or the envelope once the value is sealed
// and freed) until the SET's frame takes it over.
ProtectedResult<SetOutcome> protected_set_v0(ConnectedClient client, NamespaceId namespace_id,
                                             ItemId item_id, CountedBytes value,
                                             SetOptions options);

// The SET of a value sealed (or checked) in place of the caller's, counted by the caller's
// share (grown to the sealed value where it needs more) until the frame takes it over.
ProtectedResult<SetOutcome> set_counted_value(ConnectedClient client, NamespaceId namespace_id,
                                              ItemId item_id, BudgetedValue sealed,
                                              SetOptions options,
                                              RequestBudgetReservation value_share);

// What the C interface's jobs call for the value-format operation codes.
ProtectedResult<std::optional<JsonValue>> ffi_adapter_get_json(ConnectedClient client,
                                                               NamespaceId namespace_id,
                                                               ItemId item_id);
ProtectedResult<SetOutcome> ffi_adapter_set_json(ConnectedClient client, NamespaceId namespace_id,
                                                 ItemId item_id, Counted<JsonValue> value,
                                                 SetOptions options);
// The structured value re-encoded as CBOR.
ProtectedResult<std::optional<std::vector<std::uint8_t>>> ffi_adapter_get_structured(
    ConnectedClient client, NamespaceId namespace_id, ItemId item_id);
// The caller's CBOR is freed once it is sealed.
ProtectedResult<SetOutcome> ffi_adapter_set_structured(ConnectedClient client,
                                                       NamespaceId namespace_id, ItemId item_id,
                                                       CountedBytes cbor, SetOptions options);
ProtectedResult<SetOutcome> ffi_adapter_set_v0(ConnectedClient client, NamespaceId namespace_id,
                                               ItemId item_id, CountedBytes value,
                                               SetOptions options);
// DELETE in the selected namespace; a namespace failure is reported before the key is read.
ProtectedResult<DeleteOutcome> ffi_adapter_delete_canonical(ConnectedClient client,
                                                            std::vector<std::uint8_t> key);

// The scripting host's bodies: each resolves the selected namespace, then derives the
// item ID from the canonical key, then runs the operation.
ProtectedResult<std::optional<std::vector<std::uint8_t>>> get_structured_by_canonical_key(
    ConnectedClient client, std::vector<std::uint8_t> key);
ProtectedResult<SetOutcome> set_structured_by_canonical_key(ConnectedClient client,
                                                            std::vector<std::uint8_t> key,
                                                            std::vector<std::uint8_t> value,
                                                            SetOptions options);
ProtectedResult<DeleteOutcome> delete_by_canonical_key(ConnectedClient client,
                                                       std::vector<std::uint8_t> key);

}  // namespace quorvelin::core
