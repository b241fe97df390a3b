#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "quorvelin/core/crypto/secure_zero.hpp"
#include "quorvelin/core/error/value_error.hpp"

namespace quorvelin::core {

class ValueSealingKit;

// The value keys of a client: key IDs (never 0) bound to 32 bytes of material (never all
// zero), and the key that seals. Material is zeroed whenever it leaves the keyring.
// Each key's root (the first step of every value-key derivation) is derived once when
// the key is inserted, and the label states and ciphers of sealing are prepared with the
// first key; after that the keyring is only read, from any thread.
class ValueKeyring {
  public:
    // Same ID with the same material succeeds and changes nothing; other material under
    // a known ID is refused and the old material stays.
    std::expected<void, ValueError> insert(std::uint64_t key_id,
                                           std::span<const std::uint8_t, 32> material);
    // No ID clears the active key; an unknown ID is refused and the active key stays.
    std::expected<void, ValueError> select_active(std::optional<std::uint64_t> key_id);

    std::optional<std::uint64_t> active_key_id() const { return active_key_id_; }
    // The material of a key, or nothing.
    const crypto::SecretKey32* find(std::uint64_t key_id) const;
    // The root derived from a key's material, or nothing.
    const crypto::SecretKey32* find_root(std::uint64_t key_id) const;
    std::size_t size() const { return keys_.size(); }
    // Present once a key was inserted.
    const ValueSealingKit* sealing_kit() const { return kit_.get(); }

  private:
    struct Key {
        crypto::SecretKey32 material;
        crypto::SecretKey32 root;
    };

    std::optional<std::uint64_t> active_key_id_;
    std::map<std::uint64_t, Key> keys_;
    std::shared_ptr<const ValueSealingKit> kit_;
};

std::expected<void, ValueError> insert_value_key(ValueKeyring& keyring, std::uint64_t key_id,
                                                 std::span<const std::uint8_t, 32> material);
std::expected<void, ValueError> select_active_value_key(ValueKeyring& keyring,
                                                        std::optional<std::uint64_t> key_id);

}  // namespace quorvelin::core
