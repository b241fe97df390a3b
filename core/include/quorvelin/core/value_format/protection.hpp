#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "quorvelin/core/crypto/blake3.hpp"
#include "quorvelin/core/crypto/secure_zero.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/value_format/aead.hpp"
#include "quorvelin/core/value_format/value_keyring.hpp"

namespace quorvelin::core {

// Robust: 12-byte nonce, ciphertext, 16-byte tag. Compact: 16-byte synthetic IV, ciphertext.
inline constexpr std::size_t ROBUST_NONCE_BYTES = 12;
inline constexpr std::size_t ROBUST_OVERHEAD = 28;
inline constexpr std::size_t COMPACT_OVERHEAD = 16;

// Fills a Robust nonce, or reports the random source's error text. The default draws
// from the operating system; tests may fix the nonce.
using NonceSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t, 12>)>;
std::expected<void, std::string> os_random_nonce(std::span<std::uint8_t, 12> nonce);

// The per-value key-derivation input: the key's root (derived from its material), the key
// ID and namespace ID big-endian, the item ID with its length.
crypto::SecretBuffer derive_value_key_info(std::span<const std::uint8_t, 32> material,
                                           std::uint64_t key_id, NamespaceId namespace_id,
                                           std::span<const std::uint8_t> item_id);

// What sealing and opening derive from constants alone, prepared once per keyring: the
// key-derivation state of each label (its context already hashed) and the fetched
// ciphers. Only read after construction, so it may serve several threads at once.
class ValueSealingKit {
  public:
    ValueSealingKit();

    // The keys of one value from its key's root: the Robust key, and the Compact key
    // (K1, the S2V key, followed by K2, the CTR key).
    crypto::SecretKey32 robust_key(std::span<const std::uint8_t, 32> root, std::uint64_t key_id,
                                   NamespaceId namespace_id,
                                   std::span<const std::uint8_t> item_id) const;
    crypto::SecretBytes<64> compact_key(std::span<const std::uint8_t, 32> root,
                                        std::uint64_t key_id, NamespaceId namespace_id,
                                        std::span<const std::uint8_t> item_id) const;
    const aead::AeadCiphers& ciphers() const { return ciphers_; }

  private:
    crypto::Blake3Hasher robust_label_;
    crypto::Blake3Hasher compact_mac_label_;
    crypto::Blake3Hasher compact_enc_label_;
    aead::AeadCiphers ciphers_;
};

// Each takes the buffer over and gives back the body (sealing) or the plaintext
// (opening) in the same allocation where capacity allows. A failed open wipes the whole
// buffer before releasing it. `keyring` may be null (an unprotected codec).
std::expected<std::vector<std::uint8_t>, ValueError> seal_robust_body(
    const ValueKeyring* keyring, std::uint64_t key_id, NamespaceId namespace_id,
    std::span<const std::uint8_t> item_id, std::span<const std::uint8_t> aad,
    std::vector<std::uint8_t> payload, const NonceSource& nonce_source);
std::expected<std::vector<std::uint8_t>, ValueError> open_robust_body(
    const ValueKeyring* keyring, std::uint64_t key_id, NamespaceId namespace_id,
    std::span<const std::uint8_t> item_id, std::span<const std::uint8_t> aad,
    std::vector<std::uint8_t> body);
std::expected<std::vector<std::uint8_t>, ValueError> seal_compact_body(
    const ValueKeyring* keyring, std::uint64_t key_id, NamespaceId namespace_id,
    std::span<const std::uint8_t> item_id, std::span<const std::uint8_t> aad,
    std::vector<std::uint8_t> payload);
std::expected<std::vector<std::uint8_t>, ValueError> open_compact_body(
    const ValueKeyring* keyring, std::uint64_t key_id, NamespaceId namespace_id,
    std::span<const std::uint8_t> item_id, std::span<const std::uint8_t> aad,
    std::vector<std::uint8_t> body);

// The same seals over a body laid out in place: Robust is [nonce room | payload | tag room],
// Compact is [IV room | payload]. The encoder uses them to seal inside the envelope itself.
std::expected<void, ValueError> seal_robust_in_place(const ValueKeyring* keyring,
                                                     std::uint64_t key_id, NamespaceId namespace_id,
                                                     std::span<const std::uint8_t> item_id,
                                                     std::span<const std::uint8_t> aad,
                                                     std::span<std::uint8_t> body,
                                                     const NonceSource& nonce_source);
std::expected<void, ValueError> seal_compact_in_place(const ValueKeyring* keyring,
                                                      std::uint64_t key_id,
                                                      NamespaceId namespace_id,
                                                      std::span<const std::uint8_t> item_id,
                                                      std::span<const std::uint8_t> aad,
                                                      std::span<std::uint8_t> body);

// Zeroes a buffer's length and spare capacity, then releases it.
void wipe_and_release(std::vector<std::uint8_t>& buffer);

}  // namespace quorvelin::core
