#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quorvelin/core/tls/secret_bytes.hpp"
#include "quorvelin/core/transport/ngtcp2/evp_handles.hpp"
#include "quorvelin/core/transport/ngtcp2/key_schedule.hpp"

// QUIC packet protection on libcrypto, in the shape ngtcp2's callbacks take: every key gets
// one cipher context, keyed once; a packet sets only its nonce, and a header mask only its
// sample. The native handles ngtcp2 carries point at the objects below.
namespace quorvelin::core::quic_crypto {

enum class CipherSuite : std::uint8_t {
    Aes128Gcm,         // TLS_AES_128_GCM_SHA256, and every Initial packet
    Aes256Gcm,         // TLS_AES_256_GCM_SHA384
    ChaCha20Poly1305,  // TLS_CHACHA20_POLY1305_SHA256
};

// The suite of a TLS 1.3 cipher's protocol id (SSL_CIPHER_get_protocol_id); none for a
// suite QUIC's packet protection here does not carry (AES-CCM).
std::optional<CipherSuite> cipher_suite_from_tls(std::uint16_t protocol_id);

inline constexpr std::size_t kAeadTagLength = 16;
inline constexpr std::size_t kPacketIvLength = 12;
inline constexpr std::size_t kHeaderSampleLength = NGTCP2_HP_SAMPLELEN;
inline constexpr std::size_t kHeaderMaskLength = NGTCP2_HP_MASKLEN;

enum class PacketCryptoError : std::uint8_t {
    Rejected,        // the tag did not verify, or the input cannot hold one: drop the packet
    LibraryFailure,  // libcrypto failed on well-formed input: the connection cannot go on
};

// One suite's algorithms, fetched once. It must outlive every context made from it and every
// ngtcp2 connection given its crypto_ctx(); it may move, the algorithms stay where they are.
class PacketCipherSuite {
  public:
    static std::expected<PacketCipherSuite, std::string> fetch(CipherSuite suite);

    CipherSuite suite() const { return suite_; }
    std::size_t key_length() const { return key_length_; }
    const Hkdf& hkdf() const { return hkdf_; }
    const EVP_CIPHER* aead_cipher() const { return aead_.get(); }
    const EVP_CIPHER* header_cipher() const { return header_.get(); }

    ngtcp2_crypto_aead aead() const;
    ngtcp2_crypto_cipher hp() const;
    ngtcp2_crypto_md md() const;
    // With the suite's usage limits: packets sealed under one key, and forgeries tolerated.
    ngtcp2_crypto_ctx crypto_ctx() const;

  private:
    PacketCipherSuite(CipherSuite suite, EvpCipherPtr aead, EvpCipherPtr header, Hkdf hkdf,
                      std::size_t key_length)
        : suite_(suite),
          aead_(std::move(aead)),
          header_(std::move(header)),
          hkdf_(std::move(hkdf)),
          key_length_(key_length) {}

    CipherSuite suite_;
    EvpCipherPtr aead_;
    EvpCipherPtr header_;
    Hkdf hkdf_;
    std::size_t key_length_;
};

enum class AeadDirection : std::uint8_t { Seal, Open };

// One packet key, keyed once into its cipher context. Seals or opens, never both: ngtcp2
// keeps a context per direction.
class AeadContext {
  public:
    static std::expected<std::unique_ptr<AeadContext>, std::string> create(
        const PacketCipherSuite& suite, std::span<const std::uint8_t> key, AeadDirection direction);

    AeadDirection direction() const { return direction_; }

    // Writes plaintext.size() + kAeadTagLength bytes to `out`, which may start at plaintext.
    std::expected<void, PacketCryptoError> seal(std::span<std::uint8_t> out,
                                                std::span<const std::uint8_t> plaintext,
                                                std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> aad);
    // Writes ciphertext.size() - kAeadTagLength bytes to `out`, which may start at
    // ciphertext; what it wrote is meaningless unless the tag verified.
    std::expected<void, PacketCryptoError> open(std::span<std::uint8_t> out,
                                                std::span<const std::uint8_t> ciphertext,
                                                std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> aad);

  private:
    AeadContext(EvpCipherCtxPtr context, AeadDirection direction)
        : context_(std::move(context)), direction_(direction) {}

    EvpCipherCtxPtr context_;
    AeadDirection direction_;
};

// One header protection key: AES-ECB over the sample, or ChaCha20 with the sample as its
// counter and nonce.
class HeaderProtectionContext {
  public:
    static std::expected<std::unique_ptr<HeaderProtectionContext>, std::string> create(
        const PacketCipherSuite& suite, std::span<const std::uint8_t> key);

    // Writes kHeaderSampleLength bytes of which the first kHeaderMaskLength are the mask.
    std::expected<void, PacketCryptoError> mask(
        std::span<std::uint8_t, kHeaderSampleLength> out,
        std::span<const std::uint8_t, kHeaderSampleLength> sample);

  private:
    HeaderProtectionContext(EvpCipherCtxPtr context, bool chacha)
        : context_(std::move(context)), chacha_(chacha) {}

    EvpCipherCtxPtr context_;
    bool chacha_;
};

// The nonce of one packet: the IV with the packet number XORed into its low bytes.
std::array<std::uint8_t, kPacketIvLength> packet_nonce(
    std::span<const std::uint8_t, kPacketIvLength> iv, std::uint64_t packet_number);

// What one direction of one encryption level needs: ngtcp2 takes all three when the keys
// are installed, and derives the nonce from the IV itself.
struct DirectionKeys {
    std::unique_ptr<AeadContext> aead;
    SecretBytes iv;
    std::unique_ptr<HeaderProtectionContext> hp;
};

std::expected<DirectionKeys, std::string> make_direction_keys(const PacketCipherSuite& suite,
                                                              std::span<const std::uint8_t> secret,
                                                              AeadDirection direction);

// A client's Initial keys: it seals under the client secret and opens under the server's.
// `aes128` is the AES-128-GCM suite.
struct InitialKeys {
    DirectionKeys seal;
    DirectionKeys open;
};
std::expected<InitialKeys, std::string> make_client_initial_keys(
    const PacketCipherSuite& aes128, std::span<const std::uint8_t> destination_connection_id);
// A server's: the other way round, from the ID the client's first Initial was sent to.
std::expected<InitialKeys, std::string> make_server_initial_keys(
    const PacketCipherSuite& aes128, std::span<const std::uint8_t> destination_connection_id);

// The next key phase of one direction: its secret ("quic ku"), and the packet key and IV
// under it. The header protection key stays.
struct NextPhaseKeys {
    SecretBytes secret;
    std::unique_ptr<AeadContext> aead;
    SecretBytes iv;
};
std::expected<NextPhaseKeys, std::string> make_next_phase_keys(
    const PacketCipherSuite& suite, std::span<const std::uint8_t> current_secret,
    AeadDirection direction);

// The AES-128-GCM context that checks a Retry packet's integrity tag (QUIC v1's fixed key).
std::expected<std::unique_ptr<AeadContext>, std::string> make_retry_aead_context(
    const PacketCipherSuite& aes128);

// ngtcp2's views of our contexts; ownership stays with the unique_ptr until ngtcp2 accepts
// them (a successful install), after which the delete callbacks below free them.
ngtcp2_crypto_aead_ctx ngtcp2_view(AeadContext& context);
ngtcp2_crypto_cipher_ctx ngtcp2_view(HeaderProtectionContext& context);

// ngtcp2_callbacks' encrypt, decrypt, hp_mask, delete_crypto_aead_ctx and
// delete_crypto_cipher_ctx, for contexts made above.
int encrypt_callback(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                     const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* plaintext,
                     std::size_t plaintextlen, const std::uint8_t* nonce, std::size_t noncelen,
                     const std::uint8_t* aad, std::size_t aadlen);
int decrypt_callback(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                     const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
                     std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
                     const std::uint8_t* aad, std::size_t aadlen);
int hp_mask_callback(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp,
                     const ngtcp2_crypto_cipher_ctx* hp_ctx, const std::uint8_t* sample);
void delete_aead_ctx_callback(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data);
void delete_cipher_ctx_callback(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* cipher_ctx,
                                void* user_data);

// The body of an ngtcp2_update_key callback once it has found the connection's suite: the
// next phase for both directions, written where ngtcp2 asks. 0 or
// NGTCP2_ERR_CALLBACK_FAILURE; on failure ngtcp2 owns nothing new.
int update_key(const PacketCipherSuite& suite, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
               ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
               ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
               const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
               std::size_t secretlen);

}  // namespace quorvelin::core::quic_crypto
