/*
 * Reads, writes and deletes items for a client that holds keys, turning stored bytes into JSON,
 * structured or version-0 values and back. A read fetches the item with its budget share, then
 * opens it with the client's codec. A write seals or checks the value first and sends it through
 * set_counted_value, which joins the resulting bytes to the share that came with the caller's
 * value. The canonical-key calls first resolve the key to a namespace and item ID. A failed step
 * ends the call with its error, so a value that cannot be sealed is not sent.
 */
#include "quorvelin/core/item/protected_operations.hpp"

#include <utility>

#include "quorvelin/core/item/get.hpp"
#include "quorvelin/core/key/client_keys.hpp"
#include "quorvelin/core/namespace/selected_namespace.hpp"
#include "quorvelin/core/value_format/payload_formats.hpp"
#include "quorvelin/core/value_format/value_envelope.hpp"

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The shape of the three protected reads: GET keeping the response's share, then `open`
// on the stored value; an absent item opens nothing.
template <class Open>
auto protected_read(ConnectedClient client, NamespaceId namespace_id, ItemId item_id, Open open)
    -> ProtectedResult<std::optional<
        typename std::invoke_result_t<Open, const ValueCodec&, BudgetedValue>::value_type>> {
    // The client, the IDs and `open` are by-value parameters, so the coroutine frame keeps them
    // alive across this await. The three wrappers below depend on that, because they return the
    // task without awaiting it.
    auto stored = co_await get_with_reservation(client.core, namespace_id, item_id);
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    // Success has two layers: the outer result says that the fetch worked, the inner optional
    // whether the item exists. A missing item is therefore a success holding nullopt, not an
    // error.
    if (!*stored) {
        co_return std::nullopt;
    }
    // The first star unwraps the result, the second the optional. Bytes and reservation go to
    // `open` together as one BudgetedValue.
    auto opened = client_value_result(open(client.key_context->codec, std::move(**stored)));
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    // The value becomes a filled optional, so a value that opens to zero bytes still differs from
    // an absent item.
    co_return std::move(*opened);
}

}  // namespace

// The namespace comes first: the keyed item-ID hashes include its ID.
ProtectedResult<std::pair<NamespaceId, ItemId>> resolve_canonical_item(
    const ConnectedClient& client, const Bytes& key) {
    // Both parameters are references used across this await, so the caller must keep them alive
    // until the task finishes. The canonical-key calls below do so by awaiting at once, with both
    // objects in their own frames.
    auto namespace_id = co_await resolve_selected_namespace(client.core);
    if (!namespace_id) {
        co_return std::unexpected(std::move(namespace_id.error()));
    }
    auto item_id = item_id_for_canonical_key(client.key_context->client_keys,
                                             client.key_context->key_spec, *namespace_id, key);
    if (!item_id) {
        co_return std::unexpected(std::move(item_id.error()));
    }
    co_return std::pair{*namespace_id, *item_id};
}

// The lambda captures both IDs by value because it runs after the fetch, when the parameters of
// this plain function may be gone.
ProtectedResult<std::optional<JsonValue>> protected_get_json(ConnectedClient client,
                                                             NamespaceId namespace_id,
                                                             ItemId item_id) {
    return protected_read(std::move(client), namespace_id, item_id,
                          [namespace_id, item_id](const ValueCodec& codec, BudgetedValue stored) {
                              return open_json_value(codec, namespace_id, item_id.bytes(),
                                                     std::move(stored));
                          });
}

ProtectedResult<std::optional<value::StructuredValue>> protected_get_structured(
    ConnectedClient client, NamespaceId namespace_id, ItemId item_id) {
    return protected_read(std::move(client), namespace_id, item_id,
                          [namespace_id, item_id](const ValueCodec& codec, BudgetedValue stored) {
                              return open_structured_value(codec, namespace_id, item_id.bytes(),
                                                           std::move(stored));
                          });
}

// The version-0 opener takes neither namespace nor item ID, so the lambda has nothing to capture.
ProtectedResult<std::optional<Bytes>> protected_get_v0(ConnectedClient client,
                                                       NamespaceId namespace_id, ItemId item_id) {
    return protected_read(std::move(client), namespace_id, item_id,
                          [](const ValueCodec& codec, BudgetedValue stored) {
                              return open_version0_value(codec, std::move(stored));
                          });
}

// Common last step of the JSON, structured and version-0 writes. `sealed` may arrive with an empty
// reservation, as it does from protected_set_v0; value_share is then what accounts for its bytes.
// If the two cannot be joined, nothing is sent.
ProtectedResult<SetOutcome> set_counted_value(ConnectedClient client, NamespaceId namespace_id,
                                              ItemId item_id, BudgetedValue sealed,
                                              SetOptions options,
                                              RequestBudgetReservation value_share) {
    auto counted = counted_by(std::move(sealed), std::move(value_share));
    if (!counted) {
        co_return std::unexpected(std::move(counted.error()));
    }
    co_return co_await client_set(client, namespace_id, item_id, std::move(*counted), options);
}

ProtectedResult<SetOutcome> protected_set_v0(ConnectedClient client, NamespaceId namespace_id,
                                             ItemId item_id, CountedBytes value,
                                             SetOptions options) {
    // A stored version-0 value passes the same checks on its way in as on its way out
    // (size, version field, version 0); the bytes move through them uncopied.
    auto checked = client_value_result(
        open_version0_value(client.key_context->codec,
                            BudgetedValue{.bytes = std::move(value.value), .reservation = {}}));
    if (!checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    // Only value.value was moved out above, so value.share is still intact and is handed over
    // separately. `client` can be moved only now, since the check borrowed its codec.
    co_return co_await set_counted_value(
        std::move(client), namespace_id, item_id,
        BudgetedValue{.bytes = std::move(*checked), .reservation = {}}, options,
        std::move(value.share));
}

ProtectedResult<std::optional<JsonValue>> ffi_adapter_get_json(ConnectedClient client,
                                                               NamespaceId namespace_id,
                                                               ItemId item_id) {
    return protected_get_json(std::move(client), namespace_id, item_id);
}

ProtectedResult<SetOutcome> ffi_adapter_set_json(ConnectedClient client, NamespaceId namespace_id,
                                                 ItemId item_id, Counted<JsonValue> value,
                                                 SetOptions options) {
    // Sealing takes the same namespace and item ID that protected_get_json passes when it opens
    // the value. It must finish before `client` is moved below, because it borrows the codec.
    auto sealed = client_value_result(seal_json_value(client.key_context->codec, namespace_id,
                                                      item_id.bytes(), std::move(value.value)));
    if (!sealed) {
        co_return std::unexpected(std::move(sealed.error()));
    }
    co_return co_await set_counted_value(std::move(client), namespace_id, item_id,
                                         std::move(*sealed), options, std::move(value.share));
}

ProtectedResult<std::optional<Bytes>> ffi_adapter_get_structured(ConnectedClient client,
                                                                 NamespaceId namespace_id,
                                                                 ItemId item_id) {
    // The codec is needed again after the await, but `client` is moved into the read. This copy of
    // the shared pointer keeps the key context alive until the conversion to CBOR.
    const std::shared_ptr<const ClientKeyContext> context = client.key_context;
    auto opened = co_await protected_get_structured(std::move(client), namespace_id, item_id);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    if (!*opened) {
        co_return std::nullopt;
    }
    // The conversion can fail as well, so a value that opened correctly may still end in an error
    // here.
    co_return client_value_result(structured_value_to_cbor(context->codec, **opened));
}

ProtectedResult<SetOutcome> ffi_adapter_set_structured(ConnectedClient client,
                                                       NamespaceId namespace_id, ItemId item_id,
                                                       CountedBytes cbor, SetOptions options) {
    auto sealed =
        client_seal_structured_cbor(client.key_context->codec, namespace_id, item_id, cbor.value);
    // Swapping with an empty temporary gives the buffer back at once, whereas clear() would keep
    // its capacity through the await on the send. cbor.share is a separate field and still moves
    // on below.
    Bytes().swap(cbor.value);  // sealed or refused, the caller's bytes are not needed again
    if (!sealed) {
        co_return std::unexpected(std::move(sealed.error()));
    }
    co_return co_await set_counted_value(std::move(client), namespace_id, item_id,
                                         std::move(*sealed), options, std::move(cbor.share));
}

ProtectedResult<SetOutcome> ffi_adapter_set_v0(ConnectedClient client, NamespaceId namespace_id,
                                               ItemId item_id, CountedBytes value,
                                               SetOptions options) {
    return protected_set_v0(std::move(client), namespace_id, item_id, std::move(value), options);
}

ProtectedResult<DeleteOutcome> ffi_adapter_delete_canonical(ConnectedClient client, Bytes key) {
    return delete_by_canonical_key(std::move(client), std::move(key));
}

ProtectedResult<std::optional<Bytes>> get_structured_by_canonical_key(ConnectedClient client,
                                                                      Bytes key) {
    auto item = co_await resolve_canonical_item(client, key);
    if (!item) {
        co_return std::unexpected(std::move(item.error()));
    }
    // Resolving only borrowed `client` and has finished, so it can be moved now.
    co_return co_await ffi_adapter_get_structured(std::move(client), item->first, item->second);
}

ProtectedResult<SetOutcome> set_structured_by_canonical_key(ConnectedClient client, Bytes key,
                                                            Bytes value, SetOptions options) {
    auto item = co_await resolve_canonical_item(client, key);
    // An unresolved key ends the call before the value is sealed.
    if (!item) {
        co_return std::unexpected(std::move(item.error()));
    }
    // No share counts these values: their callers (the scripting host, the structured-field
    // calls) reserve nothing for them.
    co_return co_await ffi_adapter_set_structured(std::move(client), item->first, item->second,
                                                  uncounted(std::move(value)), options);
}

ProtectedResult<DeleteOutcome> delete_by_canonical_key(ConnectedClient client, Bytes key) {
    auto item = co_await resolve_canonical_item(client, key);
    if (!item) {
        co_return std::unexpected(std::move(item.error()));
    }
    // The key served only to compute the item ID. The stored value is neither fetched nor opened
    // here, so the codec plays no part.
    co_return co_await client_delete(client, item->first, item->second);
}

}  // namespace quorvelin::core
