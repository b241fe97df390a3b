#pragma once

#include <cstdint>
#include <span>

// The two AEAD constructions of the value format, through the crypto library, working in
// place on the caller's buffer. Keys are taken as given; nothing is kept.
namespace quorvelin::core::aead {

inline constexpr std::size_t GCM_SIV_NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;

// AES-GCM-SIV (RFC 8452) with a 16- or 32-byte key. False when the cipher refuses.
bool gcm_siv_seal(std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                  std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                  std::span<std::uint8_t, TAG_LEN> tag);
// False when the tag does not verify (or the cipher refuses); `data` then holds no
// plaintext the caller may use and must be wiped by it.
bool gcm_siv_open(std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t, GCM_SIV_NONCE_LEN> nonce,
                  std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                  std::span<const std::uint8_t, TAG_LEN> tag);

// AES-SIV (RFC 5297) with a 32- or 64-byte key (MAC key first, then the CTR key), one
// associated-data component and no nonce. The synthetic IV is the tag.
bool siv_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<std::uint8_t, TAG_LEN> synthetic_iv);
bool siv_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<const std::uint8_t, TAG_LEN> synthetic_iv);

}  // namespace quorvelin::core::aead
