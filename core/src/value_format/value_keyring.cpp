/*
 * Keeps value keys by id together with a root key derived from each, and remembers which id is
 * active for new values. A key has to be inserted before it can be made active. Lookups return
 * pointers into the stored entries, so callers borrow the keys and do not own them.
 */
#include "quorvelin/core/value_format/value_keyring.hpp"

#include <algorithm>

#include "quorvelin/core/crypto/blake3.hpp"
#include "quorvelin/core/crypto/derivation_labels.hpp"
#include "quorvelin/core/value_format/protection.hpp"

namespace quorvelin::core {

std::expected<void, ValueError> ValueKeyring::insert(std::uint64_t key_id,
                                                     std::span<const std::uint8_t, 32> material) {
    if (key_id == 0)
        return std::unexpected(value_errors::InvalidValueKeyId{0});
    if (std::ranges::all_of(material, [](std::uint8_t b) { return b == 0; })) {
        return std::unexpected(value_errors::InvalidValueKey{});
    }
    // Inserting the same id with the same material again succeeds and changes nothing. Different
    // material is refused, because values already sealed under this id could no longer be opened.
    if (const auto found = keys_.find(key_id); found != keys_.end()) {
        if (std::ranges::equal(found->second.material.view(), material))
            return {};
        return std::unexpected(value_errors::ValueKeyIdRebound{key_id});
    }
    // Made with the first new key and then kept for later ones, so a ring without keys has none.
    if (!kit_)
        kit_ = std::make_shared<const ValueSealingKit>();
    // The root is derived once at insertion, so find_root is a plain lookup.
    keys_.emplace(key_id, Key{crypto::SecretKey32(material),
                              crypto::blake3_derive_key(crypto::VALUE_ROOT_KEY_LABEL, material)});
    return {};
}

std::expected<void, ValueError> ValueKeyring::select_active(std::optional<std::uint64_t> key_id) {
    if (!key_id) {
        // Clearing the selection leaves the keys in place: stored values can still be opened, but
        // a protected codec cannot encode.
        active_key_id_.reset();
        return {};
    }
    if (*key_id == 0)
        return std::unexpected(value_errors::InvalidValueKeyId{0});
    if (!keys_.contains(*key_id))
        return std::unexpected(value_errors::KeyUnavailable{*key_id});
    active_key_id_ = key_id;
    return {};
}

const crypto::SecretKey32* ValueKeyring::find(std::uint64_t key_id) const {
    const auto found = keys_.find(key_id);
    return found == keys_.end() ? nullptr : &found->second.material;
}

const crypto::SecretKey32* ValueKeyring::find_root(std::uint64_t key_id) const {
    const auto found = keys_.find(key_id);
    return found == keys_.end() ? nullptr : &found->second.root;
}

std::expected<void, ValueError> insert_value_key(ValueKeyring& keyring, std::uint64_t key_id,
                                                 std::span<const std::uint8_t, 32> material) {
    return keyring.insert(key_id, material);
}

std::expected<void, ValueError> select_active_value_key(ValueKeyring& keyring,
                                                        std::optional<std::uint64_t> key_id) {
    return keyring.select_active(key_id);
}

}  // namespace quorvelin::core
