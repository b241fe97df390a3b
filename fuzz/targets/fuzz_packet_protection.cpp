// QUIC packet protection through ngtcp2's callbacks. Any bytes, unmasked and opened as a
// packet, either open or fail as a decryption failure, never as a failed callback, and leave
// OpenSSL's error queue empty; a payload protected under a key opens back to itself, and with
// any one bit changed, or under the other direction's key, it does not open.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/err.h>

#include <array>
#include <vector>

#include "fuzz_support.hpp"
#include "quorvelin/core/transport/ngtcp2/packet_protection.hpp"

using namespace quorvelin::core::quic_crypto;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Keys {
    PacketCipherSuite suite;
    DirectionKeys seal;
    DirectionKeys open;
    DirectionKeys other;  // the peer's direction: opens nothing sealed above
};

Keys make_keys(CipherSuite id) {
    auto suite = PacketCipherSuite::fetch(id);
    FUZZ_CHECK(suite.has_value());
    const Bytes secret(suite->hkdf().hash_length(), 0x42);
    const Bytes peer_secret(suite->hkdf().hash_length(), 0x43);
    auto seal = make_direction_keys(*suite, secret, AeadDirection::Seal);
    auto open = make_direction_keys(*suite, secret, AeadDirection::Open);
    auto other = make_direction_keys(*suite, peer_secret, AeadDirection::Open);
    FUZZ_CHECK(seal.has_value() && open.has_value() && other.has_value());
    return {std::move(*suite), std::move(*seal), std::move(*open), std::move(*other)};
}

// Fetched and keyed once per process: the contexts are what is under test, reused across
// inputs as a connection reuses them across packets.
Keys& keys_for(std::uint8_t selector) {
    static std::array<Keys, 3> all{make_keys(CipherSuite::Aes128Gcm),
                                   make_keys(CipherSuite::Aes256Gcm),
                                   make_keys(CipherSuite::ChaCha20Poly1305)};
    return all[selector % all.size()];
}

void apply_mask(DirectionKeys& keys, Bytes& packet, std::size_t pn_offset, std::size_t pn_length) {
    std::array<std::uint8_t, kHeaderSampleLength> mask{};
    const ngtcp2_crypto_cipher_ctx hp = ngtcp2_view(*keys.hp);
    FUZZ_CHECK(hp_mask_callback(mask.data(), nullptr, &hp, packet.data() + pn_offset + 4) == 0);
    packet[0] ^= mask[0] & ((packet[0] & 0x80) != 0 ? 0x0f : 0x1f);
    for (std::size_t i = 0; i < pn_length; ++i)
        packet[pn_offset + i] ^= mask[1 + i];
}

// Unmasks and opens in place, as ngtcp2 does; the result of the decrypt callback.
int open_packet(DirectionKeys& keys, Bytes packet, std::size_t pn_offset,
                std::uint64_t packet_number, Bytes* payload) {
    if (packet.size() < pn_offset + 4 + kHeaderSampleLength)
        return NGTCP2_ERR_DECRYPT;  // ngtcp2 drops it before any key sees it
    std::array<std::uint8_t, kHeaderSampleLength> mask{};
    const ngtcp2_crypto_cipher_ctx hp = ngtcp2_view(*keys.hp);
    FUZZ_CHECK(hp_mask_callback(mask.data(), nullptr, &hp, packet.data() + pn_offset + 4) == 0);
    packet[0] ^= mask[0] & ((packet[0] & 0x80) != 0 ? 0x0f : 0x1f);
    const std::size_t pn_length = (packet[0] & 0x03) + 1;
    for (std::size_t i = 0; i < pn_length; ++i)
        packet[pn_offset + i] ^= mask[1 + i];
    const std::size_t header_length = pn_offset + pn_length;
    const auto nonce =
        packet_nonce(std::span<const std::uint8_t, kPacketIvLength>(keys.iv), packet_number);
    const ngtcp2_crypto_aead_ctx aead = ngtcp2_view(*keys.aead);
    std::uint8_t* body = packet.data() + header_length;
    const std::size_t body_length = packet.size() - header_length;
    const int result = decrypt_callback(body, nullptr, &aead, body, body_length, nonce.data(),
                                        nonce.size(), packet.data(), header_length);
    if (result == 0 && payload != nullptr)
        payload->assign(body, body + body_length - kAeadTagLength);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Keys& keys = keys_for(input.ConsumeIntegral<std::uint8_t>());
    const std::size_t pn_offset = input.ConsumeIntegralInRange<std::size_t>(1, 40);
    const std::uint64_t packet_number =
        input.ConsumeIntegralInRange<std::uint64_t>(0, (1ULL << 62) - 1);
    const std::size_t flip = input.ConsumeIntegral<std::uint16_t>();
    const bool as_packet = input.ConsumeBool();
    Bytes rest = input.ConsumeRemainingBytes<std::uint8_t>();

    if (as_packet) {
        // Whatever arrives: opened or dropped, the connection never told to fail.
        const int result = open_packet(keys.open, rest, pn_offset, packet_number, nullptr);
        FUZZ_CHECK(result == 0 || result == NGTCP2_ERR_DECRYPT);
        FUZZ_CHECK(ERR_peek_error() == 0);
        return 0;
    }

    // A header of pn_offset bytes and a 4-byte packet number, then the payload; short
    // payloads are padded as a sender pads them, so the sample lies inside the packet.
    Bytes header(pn_offset + 4, 0);
    for (std::size_t i = 0; i < header.size() && i < rest.size(); ++i)
        header[i] = rest[i];
    header[0] = static_cast<std::uint8_t>((header[0] & 0xfc) | 0x03);
    for (std::size_t i = 0; i < 4; ++i)
        header[pn_offset + i] = static_cast<std::uint8_t>(packet_number >> (8 * (3 - i)));
    Bytes payload(rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.size(), header.size())),
                  rest.end());
    if (payload.size() < kHeaderSampleLength)
        payload.resize(kHeaderSampleLength, 0);

    Bytes packet = header;
    packet.resize(header.size() + payload.size() + kAeadTagLength);
    const auto nonce =
        packet_nonce(std::span<const std::uint8_t, kPacketIvLength>(keys.seal.iv), packet_number);
    const ngtcp2_crypto_aead_ctx aead = ngtcp2_view(*keys.seal.aead);
    FUZZ_CHECK(encrypt_callback(packet.data() + header.size(), nullptr, &aead, payload.data(),
                                payload.size(), nonce.data(), nonce.size(), header.data(),
                                header.size()) == 0);
    apply_mask(keys.seal, packet, pn_offset, 4);

    Bytes opened;
    FUZZ_CHECK(open_packet(keys.open, packet, pn_offset, packet_number, &opened) == 0);
    FUZZ_CHECK(opened == payload);
    FUZZ_CHECK(open_packet(keys.other, packet, pn_offset, packet_number, nullptr) ==
               NGTCP2_ERR_DECRYPT);

    // Any one bit: in the header it changes the AAD, the packet number or the sample; in the
    // body the ciphertext or the tag.
    Bytes damaged = packet;
    const std::size_t bit = flip % (damaged.size() * 8);
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    FUZZ_CHECK(open_packet(keys.open, damaged, pn_offset, packet_number, nullptr) ==
               NGTCP2_ERR_DECRYPT);
    FUZZ_CHECK(ERR_peek_error() == 0);
    return 0;
}
