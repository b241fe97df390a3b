#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "quorvelin/core/crypto/secure_zero.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/error/key_error.hpp"
#include "quorvelin/core/error/key_type.hpp"
#include "quorvelin/core/key/item_id.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"

namespace quorvelin::core {

// A client's root key and the two keys derived from it; all zeroed when dropped.
struct ClientKeys {
    // The caller's root key, or 32 zero bytes when the client has none.
    crypto::SecretKey32 client_root_key;
    // Keys the item-ID hashes.
    crypto::SecretKey32 item_id_root_key;
    crypto::SecretKey32 value_root_key;
};

ClientKeys derive_client_keys(std::span<const std::uint8_t, 32> client_root_key);

// The item ID of a canonical key in a namespace. `key` is the canonical encoding and
// `key_type` the type it decodes to.
std::expected<ItemId, KeyError> derive_item_id(const ClientKeys& keys, NamespaceId namespace_id,
                                               KeySpec key_spec, std::span<const std::uint8_t> key,
                                               KeyType key_type);

// The entry point for callers holding canonical key bytes: checks and parses them, then
// derives. Every key error comes back as ClientError Key.
std::expected<ItemId, ClientError> item_id_for_canonical_key(const ClientKeys& keys,
                                                             KeySpec key_spec,
                                                             NamespaceId namespace_id,
                                                             std::span<const std::uint8_t> key);

}  // namespace quorvelin::core
