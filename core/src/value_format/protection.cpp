/*
 * Encrypts and authenticates payload bodies in two layouts, with keys derived by BLAKE3 from a
 * root, key ID, namespace and item ID. A robust body is nonce, ciphertext and tag; a compact body
 * is a synthetic IV followed by the ciphertext. The in-place functions expect the caller to have
 * left room around the payload, while the vector versions make that room, call them and wipe the
 * buffer on failure. Opening reverses the layout and returns the payload only after authentication
 * succeeds.
 */
#include "quorvelin/core/value_format/protection.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quorvelin/core/crypto/blake3.hpp"
#include "quorvelin/core/crypto/derivation_labels.hpp"
#include "quorvelin/core/value_format/aead.hpp"
#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::core {

namespace {

void store_be64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

// The derivation input before the item ID: the root, the key ID and namespace ID
// big-endian, the item ID's length.
constexpr std::size_t KEY_INFO_HEAD = 49;

// Writes the root at offset 0, the key ID at 32, the namespace ID at 40 and the length at 48,
// which makes 49 bytes. Changing this layout changes each derived key, so bodies sealed earlier
// would no longer open.
void write_key_info_head(std::uint8_t* out, std::span<const std::uint8_t, 32> root,
                         std::uint64_t key_id, NamespaceId namespace_id, std::size_t item_len) {
    std::memcpy(out, root.data(), 32);
    store_be64(out + 32, key_id);
    store_be64(out + 40, namespace_id);
    out[48] = static_cast<std::uint8_t>(item_len);
}

// Item IDs are at most 32 bytes; a longer one takes the general path.
constexpr std::size_t KEY_INFO_ROOM = 128;

void derive_from_label(const crypto::Blake3Hasher& label, std::span<const std::uint8_t, 32> root,
                       std::uint64_t key_id, NamespaceId namespace_id,
                       std::span<const std::uint8_t> item_id, std::span<std::uint8_t, 32> out) {
    std::uint8_t info[KEY_INFO_ROOM];
    write_key_info_head(info, root, key_id, namespace_id, item_id.size());
    // The buffer leaves 128 - 49 = 79 bytes for the item ID, so an ID of up to 32 bytes is hashed
    // in one call.
    if (item_id.size() <= KEY_INFO_ROOM - KEY_INFO_HEAD) {
        std::copy(item_id.begin(), item_id.end(), info + KEY_INFO_HEAD);
        label.finalize_with(std::span<const std::uint8_t>(info, KEY_INFO_HEAD + item_id.size()),
                            out);
    } else {
        // The label state is shared by later derivations, so the hashing continues on a copy.
        crypto::Blake3Hasher hasher = label;
        hasher.update(std::span<const std::uint8_t>(info, KEY_INFO_HEAD));
        hasher.update(item_id);
        hasher.finalize(out);
    }
    // `info` holds a copy of the root. A 32-byte item ID means that 81 bytes are wiped; the
    // minimum keeps the count within the buffer when a longer ID took the other path.
    crypto::secure_zero(info,
                        KEY_INFO_HEAD + std::min(item_id.size(), KEY_INFO_ROOM - KEY_INFO_HEAD));
}

// The keyring's prepared state for a key: its root and the kit, or KeyUnavailable.
struct PreparedKey {
    // Both pointers are borrowed from the keyring, which has to stay alive while they are used.
    const crypto::SecretKey32* root;
    const ValueSealingKit* kit;
};

std::expected<PreparedKey, ValueError> find_key(const ValueKeyring* keyring, std::uint64_t key_id) {
    // A null keyring is treated like an unknown key. The test below calls sealing_kit() only once
    // a root was found, so it never goes through a null keyring.
    const crypto::SecretKey32* root = keyring ? keyring->find_root(key_id) : nullptr;
    if (root == nullptr || keyring->sealing_kit() == nullptr)
        return std::unexpected(value_errors::KeyUnavailable{key_id});
    return PreparedKey{root, keyring->sealing_kit()};
}

// Makes room for `front` bytes before the payload and `back` after it.
void open_gap(std::vector<std::uint8_t>& buffer, std::size_t front, std::size_t back) {
    buffer.reserve(buffer.size() + front + back);
    buffer.insert(buffer.begin(), front, 0);
    buffer.resize(buffer.size() + back);
}

}  // namespace

void wipe_and_release(std::vector<std::uint8_t>& buffer) {
    // Covers capacity() and not just size(), since open_robust_body shortens the vector before
    // decrypting and old bytes remain past its end. It has to come first, because shrink_to_fit
    // may give the memory back.
    crypto::secure_zero(buffer.data(), buffer.capacity());
    buffer.clear();
    buffer.shrink_to_fit();
}

std::expected<void, std::string> os_random_nonce(std::span<std::uint8_t, 12> nonce) {
    std::size_t filled = 0;
    while (filled < nonce.size()) {
        // getrandom may be interrupted or deliver fewer bytes than asked. If 5 of 12 arrive, the
        // next pass asks for 7 at offset 5; an interrupted call is simply repeated.
        const ssize_t n = getrandom(nonce.data() + filled, nonce.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

// Takes key material and derives the root from it under VALUE_ROOT_KEY_LABEL, whereas
// derive_from_label is handed a root. Both lay out the same bytes: the 49-byte head, then the item
// ID.
crypto::SecretBuffer derive_value_key_info(std::span<const std::uint8_t, 32> material,
                                           std::uint64_t key_id, NamespaceId namespace_id,
                                           std::span<const std::uint8_t> item_id) {
    crypto::SecretBuffer info(KEY_INFO_HEAD + item_id.size());
    std::uint8_t head[KEY_INFO_HEAD];
    write_key_info_head(head,
                        crypto::blake3_derive_key(crypto::VALUE_ROOT_KEY_LABEL, material).view(),
                        key_id, namespace_id, item_id.size());
    info.append(head);
    // The head contains the derived root, so the stack copy is cleared once it has been appended.
    crypto::secure_zero(head, sizeof head);
    info.append(item_id);
    return info;
}

// Prepares one hasher state per label, so a derivation starts from that state without processing
// the label again. Separate labels keep the three keys distinct for the same root and IDs.
ValueSealingKit::ValueSealingKit()
    : robust_label_(crypto::Blake3Hasher::derive_key(crypto::GCM_SIV_KEY_LABEL)),
      compact_mac_label_(crypto::Blake3Hasher::derive_key(crypto::SIV_CMAC_MAC_KEY_LABEL)),
      compact_enc_label_(crypto::Blake3Hasher::derive_key(crypto::SIV_CMAC_ENC_KEY_LABEL)) {}

crypto::SecretKey32 ValueSealingKit::robust_key(std::span<const std::uint8_t, 32> root,
                                                std::uint64_t key_id, NamespaceId namespace_id,
                                                std::span<const std::uint8_t> item_id) const {
    crypto::SecretKey32 key;
    derive_from_label(robust_label_, root, key_id, namespace_id, item_id, key.mutable_view());
    return key;
}

crypto::SecretBytes<64> ValueSealingKit::compact_key(std::span<const std::uint8_t, 32> root,
                                                     std::uint64_t key_id, NamespaceId namespace_id,
                                                     std::span<const std::uint8_t> item_id) const {
    crypto::SecretBytes<64> key;
    // The first 32 bytes are the MAC key and the last 32 the encryption key, each derived under
    // its own label. Swapping the halves would make existing compact bodies unreadable.
    const auto halves = key.mutable_view();
    derive_from_label(compact_mac_label_, root, key_id, namespace_id, item_id, halves.first<32>());
    derive_from_label(compact_enc_label_, root, key_id, namespace_id, item_id, halves.last<32>());
    return key;
}

// Expects the payload to sit already after the nonce space, with the tag space behind it, and
// encrypts it where it lies.
std::expected<void, ValueError> seal_robust_in_place(const ValueKeyring* keyring,
                                                     std::uint64_t key_id, NamespaceId namespace_id,
                                                     std::span<const std::uint8_t> item_id,
                                                     std::span<const std::uint8_t> aad,
                                                     std::span<std::uint8_t> body,
                                                     const NonceSource& nonce_source) {
    // A body this short is a mistake in the calling code, not bad input, so it raises an internal
    // fault and not a ValueError. The check also keeps the length subtraction below from wrapping.
    if (body.size() < ROBUST_OVERHEAD)
        internal_fault("Robust body without room for its overhead");
    const auto prepared = find_key(keyring, key_id);
    if (!prepared)
        return std::unexpected(prepared.error());
    const auto& [root, kit] = *prepared;
    const auto key = kit->robust_key(root->view(), key_id, namespace_id, item_id);

    const auto nonce = body.first<ROBUST_NONCE_BYTES>();
    // The nonce is written straight into the front of the body, where opening will look for it.
    // Without a supplied source it comes from the operating system, and a failed draw returns
    // before the payload is encrypted.
    const auto drawn = nonce_source ? nonce_source(nonce) : os_random_nonce(nonce);
    if (!drawn)
        return std::unexpected(value_errors::Entropy{drawn.error()});
    // A 128-byte body holds 100 bytes of data at offset 12 and the tag in its last 16 bytes.
    const std::size_t length = body.size() - ROBUST_OVERHEAD;
    const auto data = body.subspan(ROBUST_NONCE_BYTES, length);
    const auto tag = body.last<aead::TAG_LEN>();
    if (!kit->ciphers().gcm_siv_seal(key.view(), nonce, aad, data, tag)) {
        return std::unexpected(value_errors::Encryption{});
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, ValueError> seal_robust_body(
    const ValueKeyring* keyring, std::uint64_t key_id, NamespaceId namespace_id,
    std::span<const std::uint8_t> item_id, std::span<const std::uint8_t> aad,
    std::vector<std::uint8_t> payload, const NonceSource& nonce_source) {
    // Looked up here so that a missing key fails before the buffer grows; seal_robust_in_place
    // looks it up again for its own use. The payload was passed by value, so this function has to
    // wipe it on each failure.
    if (!find_key(keyring, key_id)) {
        wipe_and_release(payload);
        return std::unexpected(value_errors::KeyUnavailable{key_id});
    }
    open_gap(payload, ROBUST_NONCE_BYTES, aead::TAG_LEN);
    auto sealed =
        seal_robust_in_place(keyring, key_id, namespace_id, item_id, aad, payload, nonce_source);
    if (!sealed) {
        wipe_and_release(payload);
        return std::unexpected(std::move(sealed.error()));
    }
    return payload;
}

std::expected<std::vector<std::uint8_t>, ValueError> open_robust_body(
    const ValueKeyring* keyring, std::uint64_t key_id, NamespaceId namespace_id,
    std::span<const std::uint8_t> item_id, std::span<const std::uint8_t> aad,
    std::vector<std::uint8_t> body) {
    // Must precede the subtraction below, which would wrap for a shorter body. A body of exactly
    // the overhead passes and opens to an empty payload.
    if (body.size() < ROBUST_OVERHEAD) {
        wipe_and_release(body);
        return std::unexpected(value_errors::TruncatedProtectedBody{});
    }
    const auto prepared = find_key(keyring, key_id);
    if (!prepared) {
        wipe_and_release(body);
        return std::unexpected(prepared.error());
    }
    // The nonce and tag are copied out first, because moving the ciphertext overwrites the front
    // of the buffer and the resize cuts off the end.
    std::uint8_t nonce[ROBUST_NONCE_BYTES];
    std::uint8_t tag[aead::TAG_LEN];
    const std::size_t length = body.size() - ROBUST_OVERHEAD;
    std::memcpy(nonce, body.data(), ROBUST_NONCE_BYTES);
    std::memcpy(tag, body.data() + ROBUST_NONCE_BYTES + length, aead::TAG_LEN);
    // Closes the nonce gap so that the result starts at offset 0. Source and target overlap
    // whenever the ciphertext is longer than the nonce, which rules out memcpy.
    if (length != 0)
        std::memmove(body.data(), body.data() + ROBUST_NONCE_BYTES, length);
    body.resize(length);

    const auto& [root, kit] = *prepared;
    const auto key = kit->robust_key(root->view(), key_id, namespace_id, item_id);
    if (!kit->ciphers().gcm_siv_open(key.view(), std::span<const std::uint8_t, 12>(nonce), aad,
                                     body, std::span<const std::uint8_t, 16>(tag))) {
        // Decryption works in this same buffer, so it is wiped and the caller gets no bytes that
        // failed authentication.
        wipe_and_release(body);
        return std::unexpected(value_errors::Authentication{});
    }
    return body;
}

// Draws no nonce: the synthetic IV is computed from the input and written to the first 16 bytes.
// Sealing the same payload with the same key, IDs and associated data therefore gives the same
// body.
std::expected<void, ValueError> seal_compact_in_place(const ValueKeyring* keyring,
                                                      std::uint64_t key_id,
                                                      NamespaceId namespace_id,
                                                      std::span<const std::uint8_t> item_id,
                                                      std::span<const std::uint8_t> aad,
                                                      std::span<std::uint8_t> body) {
    if (body.size() < COMPACT_OVERHEAD)
        internal_fault("Compact body without room for its IV");
    const auto prepared = find_key(keyring, key_id);
    if (!prepared)
        return std::unexpected(prepared.error());
    const auto& [root, kit] = *prepared;
    const auto key = kit->compact_key(root->view(), key_id, namespace_id, item_id);
    if (!kit->ciphers().siv_seal(key.view(), aad, body.subspan(COMPACT_OVERHEAD),
                                 body.first<COMPACT_OVERHEAD>())) {
        return std::unexpected(value_errors::Encryption{});
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, ValueError> seal_compact_body(
    const ValueKeyring* keyring, std::uint64_t key_id, NamespaceId namespace_id,
    std::span<const std::uint8_t> item_id, std::span<const std::uint8_t> aad,
    std::vector<std::uint8_t> payload) {
    if (!find_key(keyring, key_id)) {
        wipe_and_release(payload);
        return std::unexpected(value_errors::KeyUnavailable{key_id});
    }
    // Only the front needs room, as the IV also serves as the authentication tag. A 100-byte
    // payload becomes 116 bytes.
    open_gap(payload, COMPACT_OVERHEAD, 0);
    auto sealed = seal_compact_in_place(keyring, key_id, namespace_id, item_id, aad, payload);
    if (!sealed) {
        wipe_and_release(payload);
        return std::unexpected(std::move(sealed.error()));
    }
    return payload;
}

std::expected<std::vector<std::uint8_t>, ValueError> open_compact_body(
    const ValueKeyring* keyring, std::uint64_t key_id, NamespaceId namespace_id,
    std::span<const std::uint8_t> item_id, std::span<const std::uint8_t> aad,
    std::vector<std::uint8_t> body) {
    // The key is looked up before the length is checked, the reverse of open_robust_body. A short
    // body under an unknown key thus reports KeyUnavailable here and TruncatedProtectedBody there.
    const auto prepared = find_key(keyring, key_id);
    if (!prepared) {
        wipe_and_release(body);
        return std::unexpected(prepared.error());
    }
    if (body.size() < COMPACT_OVERHEAD) {
        wipe_and_release(body);
        return std::unexpected(value_errors::TruncatedProtectedBody{});
    }
    const auto& [root, kit] = *prepared;
    const auto key = kit->compact_key(root->view(), key_id, namespace_id, item_id);
    std::uint8_t synthetic_iv[COMPACT_OVERHEAD];
    std::memcpy(synthetic_iv, body.data(), COMPACT_OVERHEAD);
    // Decrypts at offset 16, in place. The plaintext moves to the front only after authentication
    // succeeds, so a failure needs nothing but the wipe.
    if (!kit->ciphers().siv_open(key.view(), aad, std::span(body).subspan(COMPACT_OVERHEAD),
                                 std::span<const std::uint8_t, 16>(synthetic_iv))) {
        wipe_and_release(body);
        return std::unexpected(value_errors::Authentication{});
    }
    const std::size_t length = body.size() - COMPACT_OVERHEAD;
    if (length != 0)
        std::memmove(body.data(), body.data() + COMPACT_OVERHEAD, length);
    body.resize(length);
    return body;
}

}  // namespace quorvelin::core
