/*
 * Derives a client's subkeys from its root key with BLAKE3 and turns canonical key bytes into item
 * IDs. item_id_for_canonical_key reads the key's type first, then derive_item_id picks the scheme
 * by key spec: some specs use short keys as they are, the others always hash. Keyed schemes depend
 * on item_id_root_key, so clients with different root keys get different hashed IDs, while the
 * public scheme uses no client key at all.
 */
#include "quorvelin/core/key/client_keys.hpp"

#include <array>

#include "quorvelin/core/crypto/blake3.hpp"
#include "quorvelin/core/crypto/derivation_labels.hpp"
#include "quorvelin/core/key/canonical_key.hpp"

namespace quorvelin::core {

namespace {

// Writes the most significant byte first whatever the host's byte order, so hashed IDs agree
// across machines. For 258 the result is six zero bytes, then 1 and 2.
std::array<std::uint8_t, 8> be64(std::uint64_t value) {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return out;
}

ItemId finish(crypto::Blake3Hasher& hasher) {
    std::array<std::uint8_t, 32> digest{};
    hasher.finalize(digest);
    return item_id_from_digest(digest);
}

}  // namespace

// Each label yields its own key from the same root, so the item ID key and the value root key
// differ. The initialisers are positional and must follow the member order of ClientKeys.
ClientKeys derive_client_keys(std::span<const std::uint8_t, 32> client_root_key) {
    return ClientKeys{
        crypto::SecretKey32(client_root_key),
        crypto::blake3_derive_key(crypto::ITEM_ID_ROOT_LABEL, client_root_key),
        crypto::blake3_derive_key(crypto::VALUE_ROOT_KEY_LABEL, client_root_key),
    };
}

// key_type does not influence the ID and is used only to fill in errors.
std::expected<ItemId, KeyError> derive_item_id(const ClientKeys& keys, NamespaceId namespace_id,
                                               KeySpec key_spec, std::span<const std::uint8_t> key,
                                               KeyType key_type) {
    if (namespace_id == 0)
        return std::unexpected(key_errors::InvalidNamespace{});
    const auto namespace_be = be64(namespace_id);
    switch (key_spec) {
        case KeySpec::PublicKeyOrHash: {
            // The namespace is not mixed in, so one key gives the same ID in every namespace. With
            // the 32-byte limit, a 32-byte key becomes the ID itself and a 33-byte key is hashed.
            if (key.size() <= MAX_ITEM_ID_BYTES)
                return item_id_from_short_bytes(key);
            crypto::Blake3Hasher hasher;
            hasher.update(crypto::ITEM_ID_PUBLIC_KEY_OR_HASH_LABEL);
            hasher.update(key);
            return finish(hasher);
        }
        case KeySpec::ByteKeyOrHash: {
            auto parsed = parse_canonical_key(key);
            if (!parsed)
                return std::unexpected(std::move(parsed.error()));
            const auto* bytes_key = std::get_if<application_keys::Bytes>(&*parsed);
            if (bytes_key == nullptr) {
                return std::unexpected(
                    key_errors::InvalidFormatForKeyType{KeySpec::ByteKeyOrHash, key_type});
            }
            // The limit applies to the inner bytes, not to the canonical encoding around them. The
            // hash below likewise covers the inner bytes, whereas Hash takes the whole canonical
            // key.
            if (bytes_key->bytes.size() <= MAX_ITEM_ID_BYTES) {
                return item_id_from_short_bytes(bytes_key->bytes);
            }
            auto hasher = crypto::Blake3Hasher::keyed(keys.item_id_root_key.view());
            hasher.update(namespace_be);
            hasher.update(bytes_key->bytes);
            return finish(hasher);
        }
        case KeySpec::NamespaceHash: {
            auto hasher = crypto::Blake3Hasher::keyed(keys.item_id_root_key.view());
            // The label keeps this input apart from that of Hash, which uses the same key. The
            // namespace is always eight bytes, so where it ends and the key begins is never
            // ambiguous.
            hasher.update(crypto::ITEM_ID_NAMESPACE_HASH_LABEL);
            hasher.update(namespace_be);
            hasher.update(key);
            return finish(hasher);
        }
        case KeySpec::Hash: {
            auto hasher = crypto::Blake3Hasher::keyed(keys.item_id_root_key.view());
            hasher.update(namespace_be);
            hasher.update(key);
            return finish(hasher);
        }
    }
    // Reached only if key_spec holds a value outside the cases above.
    return std::unexpected(key_errors::InvalidFormatForKeyType{key_spec, key_type});
}

std::expected<ItemId, ClientError> item_id_for_canonical_key(const ClientKeys& keys,
                                                             KeySpec key_spec,
                                                             NamespaceId namespace_id,
                                                             std::span<const std::uint8_t> key) {
    // The parser refuses an oversized key first, with the same TooLarge.
    auto key_type = canonical_key_type(key);
    if (!key_type)
        return std::unexpected(client_error_from_key_error(std::move(key_type.error())));
    // The key has already parsed by now, so malformed keys are refused even for specs that hash
    // the raw bytes.
    auto id = derive_item_id(keys, namespace_id, key_spec, key, *key_type);
    if (!id)
        return std::unexpected(client_error_from_key_error(std::move(id.error())));
    return *id;
}

}  // namespace quorvelin::core
