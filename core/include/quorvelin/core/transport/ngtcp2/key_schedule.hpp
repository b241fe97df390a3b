#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/core/tls/secret_bytes.hpp"
#include "quorvelin/core/transport/ngtcp2/evp_handles.hpp"

// TLS 1.3's HKDF with QUIC's labels: the Initial secrets from the client's first Destination
// Connection ID, and the packet protection keys every later secret expands into.
namespace quorvelin::core::quic_crypto {

// QUIC version 1's Initial salt.
inline constexpr std::array<std::uint8_t, 20> kInitialSaltV1{
    0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// The labels, without TLS 1.3's "tls13 " prefix, which the expansion adds.
inline constexpr std::string_view kLabelClientInitial = "client in";
inline constexpr std::string_view kLabelServerInitial = "server in";
inline constexpr std::string_view kLabelKey = "quic key";
inline constexpr std::string_view kLabelIv = "quic iv";
inline constexpr std::string_view kLabelHeaderProtection = "quic hp";
inline constexpr std::string_view kLabelKeyUpdate = "quic ku";

// The HkdfLabel structure HKDF-Expand takes as its info: output length, "tls13 " + label,
// context. Empty when the label or context is too long for its one-byte length.
std::vector<std::uint8_t> hkdf_label_info(std::string_view label,
                                          std::span<const std::uint8_t> context,
                                          std::uint16_t length);

// HKDF over one digest, fetched once. Each derivation takes a fresh KDF context: keys are
// derived a few times per connection, never per packet.
class Hkdf {
  public:
    // "SHA256" or "SHA384".
    static std::expected<Hkdf, std::string> fetch(const char* digest_name);

    std::expected<SecretBytes, std::string> extract(std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> ikm) const;
    std::expected<SecretBytes, std::string> expand_label(std::span<const std::uint8_t> secret,
                                                         std::string_view label,
                                                         std::size_t length) const;

    std::size_t hash_length() const { return hash_length_; }
    const EVP_MD* digest() const { return digest_.get(); }

  private:
    Hkdf(EvpKdfPtr kdf, EvpMdPtr digest, const char* digest_name, std::size_t hash_length)
        : kdf_(std::move(kdf)),
          digest_(std::move(digest)),
          digest_name_(digest_name),
          hash_length_(hash_length) {}

    std::expected<SecretBytes, std::string> derive(int mode, std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> salt,
                                                   std::span<const std::uint8_t> info,
                                                   std::size_t length) const;

    EvpKdfPtr kdf_;
    EvpMdPtr digest_;
    const char* digest_name_;
    std::size_t hash_length_;
};

// Both directions' Initial secrets; the client sends under `client`.
struct InitialSecrets {
    SecretBytes client;
    SecretBytes server;
};

// `sha256` must be an Hkdf over SHA-256, as every QUIC v1 Initial uses.
std::expected<InitialSecrets, std::string> derive_initial_secrets(
    const Hkdf& sha256, std::span<const std::uint8_t> destination_connection_id);

// What one direction's traffic secret expands into.
struct PacketKeyMaterial {
    SecretBytes key;
    SecretBytes iv;
    SecretBytes hp;
};

std::expected<PacketKeyMaterial, std::string> derive_packet_key_material(
    const Hkdf& hkdf, std::span<const std::uint8_t> secret, std::size_t key_length,
    std::size_t iv_length);

// The secret of the next key phase: the header protection key does not change with it.
std::expected<SecretBytes, std::string> derive_next_secret(const Hkdf& hkdf,
                                                           std::span<const std::uint8_t> secret);

}  // namespace quorvelin::core::quic_crypto
