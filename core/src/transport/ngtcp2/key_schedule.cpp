/*
 * Derives QUIC packet protection secrets with HKDF through OpenSSL's EVP_KDF interface.
 * Hkdf::fetch looks up the algorithm and the digest once; extract and expand_label then both go
 * through derive, which builds a new context per call. The free functions chain these steps: a
 * connection ID gives the two Initial secrets, a secret gives the packet keys, and a secret gives
 * its successor for a key update. Failures travel up as strings.
 */
#include "quorvelin/core/transport/ngtcp2/key_schedule.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <utility>

namespace quorvelin::core::quic_crypto {

namespace {

// The trailing space is part of the prefix: the label "abc" is hashed as "tls13 abc", nine bytes.
constexpr std::string_view kTls13LabelPrefix = "tls13 ";

// OSSL_PARAM takes non-const pointers for input it only reads; an empty input still needs
// one, or the KDF reports the parameter missing.
void* param_bytes(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kNothing = 0;
    return const_cast<std::uint8_t*>(bytes.empty() ? &kNothing : bytes.data());  // NOLINT
}

}  // namespace

// Lays out TLS 1.3's HkdfLabel: the output length in two bytes, high byte first, then label and
// context, each behind a one-byte count. Length 32, label "key" and no context give 00 20, 09, the
// nine bytes of "tls13 key" and 00, 13 bytes in all.
std::vector<std::uint8_t> hkdf_label_info(std::string_view label,
                                          std::span<const std::uint8_t> context,
                                          std::uint16_t length) {
    const std::size_t label_length = kTls13LabelPrefix.size() + label.size();
    // Each count has to fit its single byte. The empty vector can serve as the failure sign
    // because a valid result has at least ten bytes.
    if (label_length > 255 || context.size() > 255)
        return {};
    std::vector<std::uint8_t> info;
    info.reserve(2 + 1 + label_length + 1 + context.size());
    info.push_back(static_cast<std::uint8_t>(length >> 8));
    info.push_back(static_cast<std::uint8_t>(length));
    info.push_back(static_cast<std::uint8_t>(label_length));
    info.insert(info.end(), kTls13LabelPrefix.begin(), kTls13LabelPrefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(static_cast<std::uint8_t>(context.size()));
    info.insert(info.end(), context.begin(), context.end());
    return info;
}

// The name is used again in each derive call, so the string behind digest_name must outlive the
// Hkdf.
std::expected<Hkdf, std::string> Hkdf::fetch(const char* digest_name) {
    EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf)
        return std::unexpected(take_openssl_error("fetching HKDF"));
    EvpMdPtr digest(EVP_MD_fetch(nullptr, digest_name, nullptr));
    if (!digest)
        return std::unexpected(take_openssl_error(std::string("fetching ") + digest_name));
    // The size becomes extract's output length and the unit of expand_label's limit, so zero or a
    // negative answer is refused before the cast to an unsigned type.
    const int size = EVP_MD_get_size(digest.get());
    if (size <= 0)
        return std::unexpected(std::string("digest without a fixed size: ") + digest_name);
    return Hkdf(std::move(kdf), std::move(digest), digest_name, static_cast<std::size_t>(size));
}

std::expected<SecretBytes, std::string> Hkdf::derive(int mode, std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> info,
                                                     std::size_t length) const {
    EvpKdfCtxPtr context(EVP_KDF_CTX_new(kdf_.get()));
    if (!context)
        return std::unexpected(take_openssl_error("creating an HKDF context"));
    // Five possible parameters plus the end marker fill the six slots. The entries only point at
    // mode and the caller's bytes, which must stay alive until EVP_KDF_derive has run.
    std::array<OSSL_PARAM, 6> params{};
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[count++] = OSSL_PARAM_construct_utf8_string(
        OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest_name_), 0);  // NOLINT
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_bytes(key), key.size());
    // Salt and info are left out when empty: extract passes no info and expand_label no salt.
    if (!salt.empty())
        params[count++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size());
    if (!info.empty())
        params[count++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_bytes(info), info.size());
    params[count] = OSSL_PARAM_construct_end();
    SecretBytes out(length);
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), params.data()) != 1)
        return std::unexpected(take_openssl_error("HKDF"));
    return out;
}

// Note the swapped order: derive takes the key first, and for an extract the input keying material
// is the key.
std::expected<SecretBytes, std::string> Hkdf::extract(std::span<const std::uint8_t> salt,
                                                      std::span<const std::uint8_t> ikm) const {
    return derive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, hash_length_);
}

std::expected<SecretBytes, std::string> Hkdf::expand_label(std::span<const std::uint8_t> secret,
                                                           std::string_view label,
                                                           std::size_t length) const {
    // HKDF can expand to 255 hash blocks at most, 8160 bytes for a 32-byte digest. The same bound
    // keeps the cast to 16 bits below from cutting the length: even a 64-byte digest stops at
    // 16320.
    if (length == 0 || length > 255 * hash_length_)
        return std::unexpected("HKDF-Expand-Label: output length out of range");
    const std::vector<std::uint8_t> info =
        hkdf_label_info(label, {}, static_cast<std::uint16_t>(length));
    if (info.empty())
        return std::unexpected("HKDF-Expand-Label: label too long");
    return derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, info, length);
}

// QUIC v1 fixes SHA-256 for the Initial secrets whatever suite is negotiated later, so the Hkdf
// passed in must have been fetched for that digest.
std::expected<InitialSecrets, std::string> derive_initial_secrets(
    const Hkdf& sha256, std::span<const std::uint8_t> destination_connection_id) {
    auto initial = sha256.extract(kInitialSaltV1, destination_connection_id);
    if (!initial)
        return std::unexpected(std::move(initial.error()));
    auto client = sha256.expand_label(*initial, kLabelClientInitial, sha256.hash_length());
    if (!client)
        return std::unexpected(std::move(client.error()));
    auto server = sha256.expand_label(*initial, kLabelServerInitial, sha256.hash_length());
    if (!server)
        return std::unexpected(std::move(server.error()));
    return InitialSecrets{std::move(*client), std::move(*server)};
}

// The three outputs share one secret and differ by label and length. Neither length may be zero,
// since expand_label refuses that.
std::expected<PacketKeyMaterial, std::string> derive_packet_key_material(
    const Hkdf& hkdf, std::span<const std::uint8_t> secret, std::size_t key_length,
    std::size_t iv_length) {
    auto key = hkdf.expand_label(secret, kLabelKey, key_length);
    if (!key)
        return std::unexpected(std::move(key.error()));
    auto iv = hkdf.expand_label(secret, kLabelIv, iv_length);
    if (!iv)
        return std::unexpected(std::move(iv.error()));
    // Every QUIC v1 suite's header protection key is as long as its packet key.
    auto hp = hkdf.expand_label(secret, kLabelHeaderProtection, key_length);
    if (!hp)
        return std::unexpected(std::move(hp.error()));
    return PacketKeyMaterial{std::move(*key), std::move(*iv), std::move(*hp)};
}

// The result is as long as the hash, so it can be fed back in for the following update. QUIC keeps
// the header protection key across key updates: of the material derived from the new secret, only
// key and IV replace the old ones.
std::expected<SecretBytes, std::string> derive_next_secret(const Hkdf& hkdf,
                                                           std::span<const std::uint8_t> secret) {
    return hkdf.expand_label(secret, kLabelKeyUpdate, hkdf.hash_length());
}

}  // namespace quorvelin::core::quic_crypto
