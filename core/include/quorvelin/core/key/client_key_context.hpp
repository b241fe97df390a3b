#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/config/client_options.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/error/key_type.hpp"
#include "quorvelin/core/key/client_keys.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/value_format/budgeted_value.hpp"
#include "quorvelin/core/value_format/value_codec.hpp"
#include "quorvelin/core/value_format/value_keyring.hpp"
#include "quorvelin/value/structured_value.hpp"

namespace quorvelin::core {

// The key state of one connected client. Built once at connect and never changed, so
// every operation of the client may read it from any thread; the keys wipe themselves
// when the last holder lets go.
struct ClientKeyContext {
    ValueCodec codec;
    ClientKeys client_keys;
    KeyType key_type = KeyType::Bytes;
    KeySpec key_spec = KeySpec::NamespaceHash;
};

// The connected client's context: the value-protection options decide the mode (root
// key, keyring, or the unprotected fallback when the client has no keys), and the codec
// charges every reservation to `budget`.
std::expected<std::shared_ptr<const ClientKeyContext>, ClientError> build_client_key_context(
    ValueProtectionOptions options, std::shared_ptr<RequestBudget> budget);

// Neither attaches a budget.
std::expected<ClientKeyContext, ClientError> build_key_context_from_root_key(
    ClientKeys keys, KeyType key_type, KeySpec key_spec, ValueCompressionOptions compression,
    ProtectionProfile profile);
std::expected<ClientKeyContext, ClientError> build_key_context_from_keyring(
    ClientKeys keys, ValueKeyring keyring, KeyType key_type, KeySpec key_spec,
    ValueCompressionOptions compression, ProtectionProfile profile);

// A value-format result with its error as ClientError Value.
template <typename T>
std::expected<T, ClientError> client_value_result(std::expected<T, ValueError> result) {
    if (!result) {
        return std::unexpected(client_error_from_value_error(std::move(result.error())));
    }
    return std::move(*result);
}

// The structured-value functions of the value format with the client's error type.
std::expected<std::vector<std::uint8_t>, ClientError> client_structured_value_to_cbor(
    const ValueCodec& codec, const value::StructuredValue& value);
std::expected<value::StructuredValue, ClientError> client_open_structured_value(
    const ValueCodec& codec, NamespaceId namespace_id, const ItemId& item_id, BudgetedValue stored);
std::expected<BudgetedValue, ClientError> client_seal_structured_cbor(
    const ValueCodec& codec, NamespaceId namespace_id, const ItemId& item_id,
    std::span<const std::uint8_t> cbor);

}  // namespace quorvelin::core
