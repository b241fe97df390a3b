#pragma once

#include <cstdint>
#include <memory>
#include <span>

struct evp_cipher_st;

// The two AEAD constructions of the value format, working in place on the caller's
// buffer. Keys are taken as given; nothing is kept.
namespace quorvelin::core::aead {

inline constexpr std::size_t GCM_SIV_NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;

// The block ciphers the constructions run on, fetched from the crypto library once. Only
// read after construction, so one set may serve several threads at once; each operation
// works on its own cipher context. An operation whose cipher could not be fetched refuses.
class AeadCiphers {
  public:
    AeadCiphers();

    // AES-GCM-SIV (RFC 8452) with a 16- or 32-byte key. False when the cipher refuses.
    bool gcm_siv_seal(std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                      std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                      std::span<std::uint8_t, TAG_LEN> tag) const;
    // False when the tag does not verify (or the cipher refuses); `data` is then zeroed.
    bool gcm_siv_open(std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                      std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                      std::span<const std::uint8_t, TAG_LEN> tag) const;

    // AES-SIV (RFC 5297) with a 32- or 64-byte key (MAC key first, then the CTR key), one
    // associated-data component and no nonce. The synthetic IV is the tag.
    bool siv_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                  std::span<std::uint8_t> data,
                  std::span<std::uint8_t, TAG_LEN> synthetic_iv) const;
    // False when the synthetic IV does not verify; `data` then holds no plaintext the caller
    // may use and must be wiped by it.
    bool siv_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                  std::span<std::uint8_t> data,
                  std::span<const std::uint8_t, TAG_LEN> synthetic_iv) const;

    // The crypto library's own AES-GCM-SIV, which the construction above is checked and
    // measured against.
    bool reference_gcm_siv_seal(std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                                std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                                std::span<std::uint8_t, TAG_LEN> tag) const;
    bool reference_gcm_siv_open(std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                                std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                                std::span<const std::uint8_t, TAG_LEN> tag) const;

  private:
    struct Free {
        void operator()(evp_cipher_st* cipher) const;
    };
    using CipherPtr = std::unique_ptr<evp_cipher_st, Free>;

    CipherPtr aes128_ecb_, aes256_ecb_, aes128_siv_, aes256_siv_, aes128_gcm_siv_, aes256_gcm_siv_;
};

// One-off operations through a freshly fetched set.
bool gcm_siv_seal(std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                  std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                  std::span<std::uint8_t, TAG_LEN> tag);
bool gcm_siv_open(std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                  std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                  std::span<const std::uint8_t, TAG_LEN> tag);
bool siv_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<std::uint8_t, TAG_LEN> synthetic_iv);
bool siv_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<const std::uint8_t, TAG_LEN> synthetic_iv);

}  // namespace quorvelin::core::aead
