/*
 * Protects QUIC packets with OpenSSL ciphers and offers the result to ngtcp2 as C callbacks. A
 * negotiated suite is fetched once into a PacketCipherSuite; traffic secrets are then expanded
 * into one AEAD context, IV and header protection context per direction. Contexts are keyed at
 * creation and given a fresh nonce or sample per packet, so a call changes the context's state and
 * two threads must not use one at the same time. ngtcp2 holds them as raw native handles, which
 * the callbacks cast back and the delete callbacks free. Setup reports errors as text, while
 * packet calls report a PacketCryptoError that the callbacks turn into ngtcp2 codes.
 */
#include "quorvelin/core/transport/ngtcp2/packet_protection.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace quorvelin::core::quic_crypto {

namespace {

// The per-suite constants, with algorithm names spelled as EVP_CIPHER_fetch and Hkdf::fetch are
// given them.
struct SuiteNames {
    const char* aead;
    const char* header;
    const char* digest;
    // Serves for both the packet key and the header protection key: both create() functions check
    // against it.
    std::size_t key_length;
    // How many packets one key may seal, and how many forgeries a connection tolerates
    // before it must close: AES-GCM's and ChaCha20-Poly1305's bounds for QUIC v1.
    std::uint64_t max_encryption;
    // Counts packets that fail authentication, not packets opened. crypto_ctx() passes both limits
    // to ngtcp2, and nothing here counts against them.
    std::uint64_t max_decryption_failure;
};

// ChaCha20-Poly1305 leaves the switch by break, so the final return covers it and every path
// yields a value. A new enumerator needs its own case, or it would silently get the ChaCha20 row.
SuiteNames names_of(CipherSuite suite) {
    switch (suite) {
        case CipherSuite::Aes128Gcm:
            return {"AES-128-GCM", "AES-128-ECB", "SHA256", 16, 1ULL << 23, 1ULL << 52};
        case CipherSuite::Aes256Gcm:
            return {"AES-256-GCM", "AES-256-ECB", "SHA384", 32, 1ULL << 23, 1ULL << 52};
        case CipherSuite::ChaCha20Poly1305:
            break;
    }
    return {"ChaCha20-Poly1305", "ChaCha20", "SHA256", 32, 1ULL << 62, 1ULL << 36};
}

// OpenSSL takes lengths as int. seal() and open() check here before their casts, since a larger
// size_t would turn into a wrong or negative length.
bool fits_int(std::size_t length) {
    return length <= static_cast<std::size_t>(INT_MAX);
}

// A failed packet leaves nothing on the thread's error queue for the next TLS call to trip on.
std::unexpected<PacketCryptoError> packet_failure(PacketCryptoError error) {
    clear_openssl_errors();
    return std::unexpected(error);
}

// Recovers the object stored by ngtcp2_view() or update_key(). The handle is a void pointer, so
// the cast holds only if an AeadContext was put there; a null context or a null handle comes out
// as null, which callers check.
AeadContext* aead_context_of(const ngtcp2_crypto_aead_ctx* context) {
    return context == nullptr ? nullptr : static_cast<AeadContext*>(context->native_handle);
}

}  // namespace

// Maps the TLS 1.3 suite number to the suites implemented here. Any other number, 0x1304 for
// example, gives nullopt, so the caller has to refuse the connection's suite itself.
std::optional<CipherSuite> cipher_suite_from_tls(std::uint16_t protocol_id) {
    switch (protocol_id) {
        case 0x1301:
            return CipherSuite::Aes128Gcm;
        case 0x1302:
            return CipherSuite::Aes256Gcm;
        case 0x1303:
            return CipherSuite::ChaCha20Poly1305;
        default:
            return std::nullopt;
    }
}

// Looks up the three algorithms by name once, so that later contexts are keyed from the held
// handles. If a later lookup fails, the smart pointers free what was already fetched.
std::expected<PacketCipherSuite, std::string> PacketCipherSuite::fetch(CipherSuite suite) {
    const SuiteNames names = names_of(suite);
    EvpCipherPtr aead(EVP_CIPHER_fetch(nullptr, names.aead, nullptr));
    if (!aead)
        return std::unexpected(take_openssl_error(std::string("fetching ") + names.aead));
    EvpCipherPtr header(EVP_CIPHER_fetch(nullptr, names.header, nullptr));
    if (!header)
        return std::unexpected(take_openssl_error(std::string("fetching ") + names.header));
    auto hkdf = Hkdf::fetch(names.digest);
    if (!hkdf)
        return std::unexpected(std::move(hkdf.error()));
    return PacketCipherSuite(suite, std::move(aead), std::move(header), std::move(*hkdf),
                             names.key_length);
}

// The handle is borrowed from this suite, which must outlive its use. The tag length tells ngtcp2
// how many bytes sealing adds to a packet.
ngtcp2_crypto_aead PacketCipherSuite::aead() const {
    return {aead_.get(), kAeadTagLength};
}

ngtcp2_crypto_cipher PacketCipherSuite::hp() const {
    return {header_.get()};
}

ngtcp2_crypto_md PacketCipherSuite::md() const {
    return {const_cast<EVP_MD*>(hkdf_.digest())};  // NOLINT: ngtcp2 only carries it
}

// The initializer is positional and has to follow ngtcp2's field order: AEAD, digest, header
// cipher, then the sealing limit and the failure limit. Swapping the last two would compile
// without complaint.
ngtcp2_crypto_ctx PacketCipherSuite::crypto_ctx() const {
    const SuiteNames names = names_of(suite_);
    return {aead(), md(), hp(), names.max_encryption, names.max_decryption_failure};
}

// Keys the cipher once and leaves the nonce out, as it differs for each packet. The key length is
// checked first because OpenSSL gets only a pointer and would read past the end of a short key.
std::expected<std::unique_ptr<AeadContext>, std::string> AeadContext::create(
    const PacketCipherSuite& suite, std::span<const std::uint8_t> key, AeadDirection direction) {
    if (key.size() != suite.key_length())
        return std::unexpected("packet key of the wrong length");
    EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    if (!context)
        return std::unexpected(take_openssl_error("creating an AEAD context"));
    // The direction is fixed with the key; seal() and open() refuse a context made for the other
    // one.
    const int encrypt = direction == AeadDirection::Seal ? 1 : 0;
    // Both suites take a 12-byte nonce by default, the length of QUIC's IV.
    if (EVP_CipherInit_ex2(context.get(), suite.aead_cipher(), key.data(), nullptr, encrypt,
                           nullptr) != 1)
        return std::unexpected(take_openssl_error("keying an AEAD context"));
    return std::unique_ptr<AeadContext>(new AeadContext(std::move(context), direction));
}

// Writes the ciphertext followed directly by the tag. With a 16-byte tag, 100 bytes of plaintext
// need an output of at least 116, and the tag starts at offset 100. A broken precondition is a
// LibraryFailure, since no peer input causes it.
std::expected<void, PacketCryptoError> AeadContext::seal(std::span<std::uint8_t> out,
                                                         std::span<const std::uint8_t> plaintext,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> aad) {
    if (direction_ != AeadDirection::Seal || nonce.size() != kPacketIvLength ||
        out.size() < plaintext.size() + kAeadTagLength || !fits_int(plaintext.size()) ||
        !fits_int(aad.size()))
        return packet_failure(PacketCryptoError::LibraryFailure);
    EVP_CIPHER_CTX* context = context_.get();
    int written = 0;
    int final_written = 0;
    // Null cipher and key keep the ones set in create() and change only the nonce. The additional
    // data must go in before the plaintext, with a null output so that it is authenticated but not
    // written. Its count in written is then overwritten by the plaintext's, which keeps the Final
    // offset right. The tag can be read only after Final.
    if (EVP_EncryptInit_ex2(context, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
        (!aad.empty() && EVP_EncryptUpdate(context, nullptr, &written, aad.data(),
                                           static_cast<int>(aad.size())) != 1) ||
        EVP_EncryptUpdate(context, out.data(), &written, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context, out.data() + written, &final_written) != 1 ||
        static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written) !=
            plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLength),
                            out.data() + plaintext.size()) != 1)
        return packet_failure(PacketCryptoError::LibraryFailure);
    return {};
}

// Splits the tag off the end, decrypts the rest and lets Final compare the tags. Rejected means
// the packet itself is bad; LibraryFailure means the call or OpenSSL went wrong.
// decrypt_callback() relies on that difference.
std::expected<void, PacketCryptoError> AeadContext::open(std::span<std::uint8_t> out,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> aad) {
    // Checked before the subtraction below, which would wrap around for a short input. A peer can
    // send such a packet, so it counts as Rejected.
    if (ciphertext.size() < kAeadTagLength)
        return packet_failure(PacketCryptoError::Rejected);
    const std::size_t length = ciphertext.size() - kAeadTagLength;
    if (direction_ != AeadDirection::Open || nonce.size() != kPacketIvLength ||
        out.size() < length || !fits_int(length) || !fits_int(aad.size()))
        return packet_failure(PacketCryptoError::LibraryFailure);
    // Taken before the plaintext may overwrite the ciphertext in place.
    std::array<std::uint8_t, kAeadTagLength> tag;
    std::memcpy(tag.data(), ciphertext.data() + length, kAeadTagLength);
    EVP_CIPHER_CTX* context = context_.get();
    int written = 0;
    // The expected tag has to be set before Final, which does the comparison. The plaintext is
    // written to out before that, so until Final succeeds those bytes are unauthenticated.
    if (EVP_DecryptInit_ex2(context, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLength),
                            tag.data()) != 1 ||
        (!aad.empty() && EVP_DecryptUpdate(context, nullptr, &written, aad.data(),
                                           static_cast<int>(aad.size())) != 1) ||
        EVP_DecryptUpdate(context, out.data(), &written, ciphertext.data(),
                          static_cast<int>(length)) != 1)
        return packet_failure(PacketCryptoError::LibraryFailure);
    int final_written = 0;
    // This is where a forged or damaged packet shows up. The output already holds decrypted bytes
    // by now, and the caller must not use them.
    if (EVP_DecryptFinal_ex(context, out.data() + written, &final_written) != 1)
        return packet_failure(PacketCryptoError::Rejected);
    return {};
}

// Prepares a cipher that turns a ciphertext sample into a header mask. The AES suites use ECB on a
// single block, which needs no IV and keeps no chaining state, so mask() can reuse the context
// without a new init.
std::expected<std::unique_ptr<HeaderProtectionContext>, std::string>
HeaderProtectionContext::create(const PacketCipherSuite& suite, std::span<const std::uint8_t> key) {
    if (key.size() != suite.key_length())
        return std::unexpected("header protection key of the wrong length");
    EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    if (!context)
        return std::unexpected(take_openssl_error("creating a header protection context"));
    // ChaCha20 takes the sample as its IV per packet; keyed here with a zero one.
    static constexpr std::array<std::uint8_t, kHeaderSampleLength> kZeroIv{};
    const bool chacha = suite.suite() == CipherSuite::ChaCha20Poly1305;
    // Padding is off because a sample is exactly one AES block and mask() never calls Final.
    if (EVP_EncryptInit_ex2(context.get(), suite.header_cipher(), key.data(),
                            chacha ? kZeroIv.data() : nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
        return std::unexpected(take_openssl_error("keying a header protection context"));
    return std::unique_ptr<HeaderProtectionContext>(
        new HeaderProtectionContext(std::move(context), chacha));
}

// Produces a full sample-length mask; applying it to the header bytes is left to the caller.
std::expected<void, PacketCryptoError> HeaderProtectionContext::mask(
    std::span<std::uint8_t, kHeaderSampleLength> out,
    std::span<const std::uint8_t, kHeaderSampleLength> sample) {
    EVP_CIPHER_CTX* context = context_.get();
    int written = 0;
    if (chacha_) {
        // The keystream is the mask: ChaCha20 over zeros, the sample as counter and nonce.
        static constexpr std::array<std::uint8_t, kHeaderSampleLength> kZeros{};
        // A new init per packet restarts the keystream at the position the sample gives. Without
        // it, the mask would continue from the previous packet's keystream and depend on the order
        // of calls.
        if (EVP_EncryptInit_ex2(context, nullptr, nullptr, sample.data(), nullptr) != 1 ||
            EVP_EncryptUpdate(context, out.data(), &written, kZeros.data(),
                              static_cast<int>(kZeros.size())) != 1)
            return packet_failure(PacketCryptoError::LibraryFailure);
    } else if (EVP_EncryptUpdate(context, out.data(), &written, sample.data(),
                                 static_cast<int>(sample.size())) != 1) {
        return packet_failure(PacketCryptoError::LibraryFailure);
    }
    // A short write would leave part of the mask unset, so it is treated as a failure.
    if (static_cast<std::size_t>(written) != kHeaderSampleLength)
        return packet_failure(PacketCryptoError::LibraryFailure);
    return {};
}

// XORs the packet number, big-endian, into the last eight bytes of the IV. For packet number
// 0x0102 and a 12-byte IV, byte 11 is XORed with 0x02 and byte 10 with 0x01; the others stay as in
// the IV. Under one key and IV, distinct packet numbers give distinct nonces, which both AEADs
// depend on.
std::array<std::uint8_t, kPacketIvLength> packet_nonce(
    std::span<const std::uint8_t, kPacketIvLength> iv, std::uint64_t packet_number) {
    std::array<std::uint8_t, kPacketIvLength> nonce;
    std::ranges::copy(iv, nonce.begin());
    for (std::size_t i = 0; i < 8; ++i)
        nonce[kPacketIvLength - 1 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
    return nonce;
}

// Expands one traffic secret into all that one direction needs. The direction affects only the
// AEAD context: header protection computes the same mask for sending and receiving, so its context
// has none.
std::expected<DirectionKeys, std::string> make_direction_keys(const PacketCipherSuite& suite,
                                                              std::span<const std::uint8_t> secret,
                                                              AeadDirection direction) {
    auto material =
        derive_packet_key_material(suite.hkdf(), secret, suite.key_length(), kPacketIvLength);
    if (!material)
        return std::unexpected(std::move(material.error()));
    auto aead = AeadContext::create(suite, material->key, direction);
    if (!aead)
        return std::unexpected(std::move(aead.error()));
    auto hp = HeaderProtectionContext::create(suite, material->hp);
    if (!hp)
        return std::unexpected(std::move(hp.error()));
    return DirectionKeys{std::move(*aead), std::move(material->iv), std::move(*hp)};
}

namespace {

// Derives both Initial secrets from the connection ID, then crosses them by role: a client seals
// with the client secret and opens with the server's, and a server does the reverse. Both ends
// must pass the same connection ID, or neither can open the other's packets.
std::expected<InitialKeys, std::string> make_initial_keys(
    const PacketCipherSuite& aes128, std::span<const std::uint8_t> destination_connection_id,
    bool client) {
    // The suite supplies the hash as well as the cipher, so another suite would derive different
    // keys, not just use a different cipher.
    if (aes128.suite() != CipherSuite::Aes128Gcm)
        return std::unexpected("Initial packets are protected with AES-128-GCM");
    auto secrets = derive_initial_secrets(aes128.hkdf(), destination_connection_id);
    if (!secrets)
        return std::unexpected(std::move(secrets.error()));
    auto seal = make_direction_keys(aes128, client ? secrets->client : secrets->server,
                                    AeadDirection::Seal);
    if (!seal)
        return std::unexpected(std::move(seal.error()));
    auto open = make_direction_keys(aes128, client ? secrets->server : secrets->client,
                                    AeadDirection::Open);
    if (!open)
        return std::unexpected(std::move(open.error()));
    return InitialKeys{std::move(*seal), std::move(*open)};
}

}  // namespace

std::expected<InitialKeys, std::string> make_client_initial_keys(
    const PacketCipherSuite& aes128, std::span<const std::uint8_t> destination_connection_id) {
    return make_initial_keys(aes128, destination_connection_id, true);
}

std::expected<InitialKeys, std::string> make_server_initial_keys(
    const PacketCipherSuite& aes128, std::span<const std::uint8_t> destination_connection_id) {
    return make_initial_keys(aes128, destination_connection_id, false);
}

// Derives the keys that follow a key update. The new secret is returned too, because the next
// update starts from it. There is no header protection key in the result: QUIC keeps the first one
// across updates.
std::expected<NextPhaseKeys, std::string> make_next_phase_keys(
    const PacketCipherSuite& suite, std::span<const std::uint8_t> current_secret,
    AeadDirection direction) {
    auto secret = derive_next_secret(suite.hkdf(), current_secret);
    if (!secret)
        return std::unexpected(std::move(secret.error()));
    auto key = suite.hkdf().expand_label(*secret, kLabelKey, suite.key_length());
    if (!key)
        return std::unexpected(std::move(key.error()));
    auto iv = suite.hkdf().expand_label(*secret, kLabelIv, kPacketIvLength);
    if (!iv)
        return std::unexpected(std::move(iv.error()));
    auto aead = AeadContext::create(suite, *key, direction);
    if (!aead)
        return std::unexpected(std::move(aead.error()));
    return NextPhaseKeys{std::move(*secret), std::move(*aead), std::move(*iv)};
}

// The Retry key is a public constant of QUIC v1. The tag is the result of sealing an empty
// plaintext with the Retry data as additional data, so a Seal context is enough.
std::expected<std::unique_ptr<AeadContext>, std::string> make_retry_aead_context(
    const PacketCipherSuite& aes128) {
    // The view's length is counted up to the first zero byte of the literal; create() then fails
    // unless that gives the suite's key length.
    static constexpr std::string_view kRetryKey = NGTCP2_RETRY_KEY_V1;
    if (aes128.suite() != CipherSuite::Aes128Gcm)
        return std::unexpected("the Retry integrity tag is AES-128-GCM");
    return AeadContext::create(
        aes128,
        std::span(reinterpret_cast<const std::uint8_t*>(kRetryKey.data()), kRetryKey.size()),
        AeadDirection::Seal);
}

// Copies the pointer without taking ownership. If the view goes to a connection that will run the
// delete callback on it, the owning unique_ptr has to be released, or the context is freed twice.
ngtcp2_crypto_aead_ctx ngtcp2_view(AeadContext& context) {
    return {&context};
}

ngtcp2_crypto_cipher_ctx ngtcp2_view(HeaderProtectionContext& context) {
    return {&context};
}

// ngtcp2 gives no size for dest, so the span simply assumes room for the plaintext plus the tag.
int encrypt_callback(std::uint8_t* dest, const ngtcp2_crypto_aead* /*aead*/,
                     const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* plaintext,
                     std::size_t plaintextlen, const std::uint8_t* nonce, std::size_t noncelen,
                     const std::uint8_t* aad, std::size_t aadlen) {
    AeadContext* context = aead_context_of(aead_ctx);
    if (context == nullptr)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    const auto sealed = context->seal(std::span(dest, plaintextlen + kAeadTagLength),
                                      std::span(plaintext, plaintextlen),
                                      std::span(nonce, noncelen), std::span(aad, aadlen));
    return sealed ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int decrypt_callback(std::uint8_t* dest, const ngtcp2_crypto_aead* /*aead*/,
                     const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
                     std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
                     const std::uint8_t* aad, std::size_t aadlen) {
    AeadContext* context = aead_context_of(aead_ctx);
    if (context == nullptr)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    // Stops the unsigned subtraction from wrapping: 10 bytes of ciphertext against a 16-byte tag
    // give 0, and open() then returns Rejected.
    const std::size_t out_length =
        ciphertextlen < kAeadTagLength ? 0 : ciphertextlen - kAeadTagLength;
    const auto opened =
        context->open(std::span(dest, out_length), std::span(ciphertext, ciphertextlen),
                      std::span(nonce, noncelen), std::span(aad, aadlen));
    if (opened)
        return 0;
    // NGTCP2_ERR_DECRYPT lets ngtcp2 discard the one packet and count the failure. A library fault
    // must not look like that, so it is reported as a failed callback.
    return opened.error() == PacketCryptoError::Rejected ? NGTCP2_ERR_DECRYPT
                                                         : NGTCP2_ERR_CALLBACK_FAILURE;
}

// No lengths are passed in, so dest and sample must each span kHeaderSampleLength bytes; mask()
// writes all of dest even where fewer bytes are used.
int hp_mask_callback(std::uint8_t* dest, const ngtcp2_crypto_cipher* /*hp*/,
                     const ngtcp2_crypto_cipher_ctx* hp_ctx, const std::uint8_t* sample) {
    if (hp_ctx == nullptr || hp_ctx->native_handle == nullptr)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    auto* context = static_cast<HeaderProtectionContext*>(hp_ctx->native_handle);
    const auto masked = context->mask(
        std::span<std::uint8_t, kHeaderSampleLength>(dest, kHeaderSampleLength),
        std::span<const std::uint8_t, kHeaderSampleLength>(sample, kHeaderSampleLength));
    return masked ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Frees a context whose ownership went to ngtcp2. Deleting a null handle does nothing, and
// clearing the handle makes a second call on the same struct harmless.
void delete_aead_ctx_callback(ngtcp2_conn* /*conn*/, ngtcp2_crypto_aead_ctx* aead_ctx,
                              void* /*user_data*/) {
    if (aead_ctx == nullptr)
        return;
    delete static_cast<AeadContext*>(aead_ctx->native_handle);
    aead_ctx->native_handle = nullptr;
}

void delete_cipher_ctx_callback(ngtcp2_conn* /*conn*/, ngtcp2_crypto_cipher_ctx* cipher_ctx,
                                void* /*user_data*/) {
    if (cipher_ctx == nullptr)
        return;
    // The cast must name the type that was stored: a handle from the AEAD overload of
    // ngtcp2_view() would run the wrong destructor here.
    delete static_cast<HeaderProtectionContext*>(cipher_ctx->native_handle);
    cipher_ctx->native_handle = nullptr;
}

// Computes the next phase for both directions before writing any output, so a failure leaves the
// caller's secrets, IVs and contexts as they were. The secret buffers must hold secretlen bytes
// and the IV buffers kPacketIvLength.
int update_key(const PacketCipherSuite& suite, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
               ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
               ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
               const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
               std::size_t secretlen) {
    // A traffic secret is as long as the suite's hash output: 32 bytes with SHA256, 48 with
    // SHA384.
    if (secretlen != suite.hkdf().hash_length()) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    auto rx =
        make_next_phase_keys(suite, std::span(current_rx_secret, secretlen), AeadDirection::Open);
    auto tx =
        make_next_phase_keys(suite, std::span(current_tx_secret, secretlen), AeadDirection::Seal);
    // If only one direction succeeded, its unique_ptr frees the new context on return.
    if (!rx || !tx) {
        clear_openssl_errors();
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    std::ranges::copy(rx->secret, rx_secret);
    std::ranges::copy(tx->secret, tx_secret);
    std::ranges::copy(rx->iv, rx_iv);
    std::ranges::copy(tx->iv, tx_iv);
    // Ownership passes to ngtcp2, which gives the contexts back through
    // delete_aead_ctx_callback(). Releasing comes last, when nothing can fail any more and leak
    // them.
    rx_aead_ctx->native_handle = rx->aead.release();
    tx_aead_ctx->native_handle = tx->aead.release();
    return 0;
}

}  // namespace quorvelin::core::quic_crypto
