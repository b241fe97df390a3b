/*
 * Checks QUIC packet protection against known vectors and against plain OpenSSL calls. Hex text
 * from the vector header becomes secrets, the secrets become DirectionKeys, and those keys pass
 * through the same callbacks ngtcp2 uses, so a test compares the bytes a real packet would carry.
 * The order of steps mirrors itself: sending seals and then masks the header, receiving unmasks
 * and then opens. Contexts are deliberately reused across packets to show that one call leaves
 * nothing behind for the next. Several tests also read OpenSSL's per-thread error queue, which has
 * to be empty after an expected failure.
 */
#include "quorvelin/core/transport/ngtcp2/packet_protection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_ngtcp2/quic_vectors.hpp"

namespace quorvelin::core::quic_crypto {
namespace {

namespace v = quorvelin::test::quic_vectors;
using Bytes = std::vector<std::uint8_t>;

// Pairs digits through high, which holds the first nibble of a byte or -1 when none is pending.
// For "c3", 'c' gives 12 and waits, then '3' gives 12 << 4 | 3 = 0xc3. Input has to be lowercase
// hex with an even number of digits; spaces may appear anywhere.
Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (const char c : text) {
        if (c == ' ')
            continue;
        const int digit = c <= '9' ? c - '0' : c - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    return out;
}

// std::span has no operator==, so results are copied into a vector that EXPECT_EQ can compare and
// print.
Bytes bytes(std::span<const std::uint8_t> span) {
    return {span.begin(), span.end()};
}

// Uses EXPECT rather than ASSERT because ASSERT macros return without a value and so cannot appear
// in a function that returns one. The same holds for the other helpers that return results.
PacketCipherSuite fetched(CipherSuite suite) {
    auto fetched = PacketCipherSuite::fetch(suite);
    EXPECT_TRUE(fetched.has_value()) << fetched.error();
    return std::move(*fetched);
}

// Runs the whole path from traffic secret to usable contexts. The direction is fixed here: keys
// made for Open cannot seal, and the other way round, which the misuse test relies on.
DirectionKeys keys_for(const PacketCipherSuite& suite, std::string_view secret,
                       AeadDirection direction) {
    auto keys = make_direction_keys(suite, hex(secret), direction);
    EXPECT_TRUE(keys.has_value()) << keys.error();
    return std::move(*keys);
}

// One packet as ngtcp2 sees it: a header whose last pn_length bytes are the packet number.
struct PacketLayout {
    // Counts the packet number too, so the packet number starts at header_length - pn_length and
    // the ciphertext starts at header_length.
    std::size_t header_length;
    std::size_t pn_length;
    // Decides how many bits of the first byte are masked: four for a long header, five for a short
    // one.
    bool long_header;
};

// Only a pointer reaches the callback, so the sample has to hold at least kHeaderSampleLength
// bytes. The buffer is a full cipher block, although masking a header uses just its first
// kHeaderMaskLength bytes.
std::array<std::uint8_t, kHeaderSampleLength> mask_of(DirectionKeys& keys,
                                                      std::span<const std::uint8_t> sample) {
    std::array<std::uint8_t, kHeaderSampleLength> mask{};
    const ngtcp2_crypto_cipher_ctx hp = ngtcp2_view(*keys.hp);
    EXPECT_EQ(hp_mask_callback(mask.data(), nullptr, &hp, sample.data()), 0);
    return mask;
}

// XOR undoes itself, so the same function masks on sending and unmasks on receiving. A real
// receiver has to unmask the first byte before it knows the packet number's length; here the
// layout already supplies it, so both parts go in one pass.
void apply_mask(Bytes& packet, const PacketLayout& layout, std::span<const std::uint8_t> mask) {
    // The upper bits stay readable so that a receiver can tell long from short headers before
    // unmasking. With mask[0] = 0x53, a long header is XORed with 0x03 and a short one with 0x13.
    packet[0] ^= mask[0] & (layout.long_header ? 0x0f : 0x1f);
    const std::size_t pn_offset = layout.header_length - layout.pn_length;
    for (std::size_t i = 0; i < layout.pn_length; ++i)
        packet[pn_offset + i] ^= mask[1 + i];
}

// Protects as ngtcp2 does, through the callbacks: seal with the header as AAD, then mask
// the header with the sample taken 4 bytes past the packet number's start.
Bytes protect(DirectionKeys& keys, const Bytes& header, const Bytes& payload,
              std::uint64_t packet_number, const PacketLayout& layout) {
    // The header stays in clear until the payload is sealed. Masking first would change the bytes
    // the tag covers, and the sample is ciphertext, which does not exist before sealing.
    Bytes packet = header;
    packet.resize(header.size() + payload.size() + kAeadTagLength);
    const auto nonce =
        packet_nonce(std::span<const std::uint8_t, kPacketIvLength>(keys.iv), packet_number);
    const ngtcp2_crypto_aead_ctx aead = ngtcp2_view(*keys.aead);
    EXPECT_EQ(
        encrypt_callback(packet.data() + header.size(), nullptr, &aead, payload.data(),
                         payload.size(), nonce.data(), nonce.size(), header.data(), header.size()),
        0);
    // The sample position assumes a four-byte packet number whatever the real length. For a
    // 20-byte header with a 2-byte number it is 20 - 2 + 4 = 22, two bytes into the ciphertext.
    // The payload therefore needs at least 4 - pn_length bytes, or the sample would run past the
    // tag.
    const std::size_t sample_offset = layout.header_length - layout.pn_length + 4;
    const auto mask = mask_of(keys, std::span(packet).subspan(sample_offset, kHeaderSampleLength));
    apply_mask(packet, layout, mask);
    return packet;
}

// The receiving side: unmask, then open in place. The packet number comes from the caller
// (decoding a truncated one against the largest received is ngtcp2's); for a genuine packet
// the unmasked bytes on the wire are its low bits.
struct Unprotected {
    // Zero on success, otherwise the ngtcp2 error code, in which case payload is empty.
    int result;
    Bytes payload;
};
// Takes the packet by value because unmasking and opening both overwrite it; the caller's copy
// stays as it was. Pass genuine as false for damaged packets, whose unmasked packet number may be
// anything.
Unprotected unprotect(DirectionKeys& keys, Bytes packet, std::uint64_t packet_number,
                      const PacketLayout& layout, bool genuine = true) {
    const std::size_t sample_offset = layout.header_length - layout.pn_length + 4;
    // Checked before the subspan below, which would otherwise reach past the end of the packet.
    if (packet.size() < sample_offset + kHeaderSampleLength)
        return {NGTCP2_ERR_DECRYPT, {}};
    const auto mask = mask_of(keys, std::span(packet).subspan(sample_offset, kHeaderSampleLength));
    apply_mask(packet, layout, mask);
    // Reads the packet number from the wire as big-endian, most significant byte first.
    std::uint64_t truncated = 0;
    for (std::size_t i = layout.header_length - layout.pn_length; i < layout.header_length; ++i)
        truncated = truncated << 8 | packet[i];
    if (genuine) {
        // Keeps as many low bits as the wire carries: for two bytes the mask is (1 << 16) - 1 =
        // 0xffff. The constant is 64 bits wide because a four-byte number shifts by 32.
        EXPECT_EQ(truncated, packet_number & ((1ULL << (8 * layout.pn_length)) - 1));
    }
    const auto nonce =
        packet_nonce(std::span<const std::uint8_t, kPacketIvLength>(keys.iv), packet_number);
    const ngtcp2_crypto_aead_ctx aead = ngtcp2_view(*keys.aead);
    // The AAD passed to the callback is the start of this same buffer, so it matches what the
    // sender sealed only now that the header is unmasked.
    std::uint8_t* body = packet.data() + layout.header_length;
    const std::size_t body_length = packet.size() - layout.header_length;
    const int result = decrypt_callback(body, nullptr, &aead, body, body_length, nonce.data(),
                                        nonce.size(), packet.data(), layout.header_length);
    if (result != 0)
        return {result, {}};
    // The tag sits at the end of the body and is not part of the plaintext, so it is cut off here.
    return {0, Bytes(body, body + body_length - kAeadTagLength)};
}

TEST(QuicKeySchedule, HkdfLabelsAreTheOnesTls13ExpandsWith) {
    // The output length is encoded in the info itself, so each case has to name the length that
    // the derivation really asks for.
    const struct {
        std::string_view label;
        std::uint16_t length;
        std::string_view info;
    } cases[] = {
        {kLabelClientInitial, 32, v::kInfoClientIn},
        {kLabelServerInitial, 32, v::kInfoServerIn},
        {kLabelKey, 16, v::kInfoQuicKey},
        {kLabelIv, 12, v::kInfoQuicIv},
        {kLabelHeaderProtection, 16, v::kInfoQuicHp},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hkdf_label_info(c.label, {}, c.length), hex(c.info)) << c.label;
    // TLS 1.3 puts the six characters "tls13 " before a label and stores the total in one byte.
    // 250 + 6 = 256 no longer fits, and the refusal shows as an empty result.
    EXPECT_TRUE(hkdf_label_info(std::string(250, 'x'), {}, 16).empty());
}

TEST(QuicKeySchedule, InitialSecretsAndKeysFromTheClientsConnectionId) {
    auto sha256 = Hkdf::fetch("SHA256");
    ASSERT_TRUE(sha256.has_value()) << sha256.error();
    const Bytes dcid = hex(v::kDestinationConnectionId);

    // The extract step is checked on its own first, so a mismatch in the secrets below can be
    // pinned on the expansion rather than on the salt or the connection ID.
    auto initial = sha256->extract(kInitialSaltV1, dcid);
    ASSERT_TRUE(initial.has_value());
    EXPECT_EQ(bytes(*initial), hex(v::kInitialSecret));

    auto secrets = derive_initial_secrets(*sha256, dcid);
    ASSERT_TRUE(secrets.has_value()) << secrets.error();
    EXPECT_EQ(bytes(secrets->client), hex(v::kClientInitialSecret));
    EXPECT_EQ(bytes(secrets->server), hex(v::kServerInitialSecret));

    // The secrets are held by reference, so this table is valid only while the secrets result
    // above is alive.
    const struct {
        const SecretBytes& secret;
        std::string_view key, iv, hp;
    } sides[] = {
        {secrets->client, v::kClientKey, v::kClientIv, v::kClientHp},
        {secrets->server, v::kServerKey, v::kServerIv, v::kServerHp},
    };
    for (const auto& side : sides) {
        // 16 is the AES-128 key length. The header protection key gets no length of its own and
        // comes out as long as the packet key.
        auto material = derive_packet_key_material(*sha256, side.secret, 16, kPacketIvLength);
        ASSERT_TRUE(material.has_value()) << material.error();
        EXPECT_EQ(bytes(material->key), hex(side.key));
        EXPECT_EQ(bytes(material->iv), hex(side.iv));
        EXPECT_EQ(bytes(material->hp), hex(side.hp));
    }
}

TEST(QuicKeySchedule, ChaChaSecretExpandsIntoKeyIvHpAndTheNextPhase) {
    const PacketCipherSuite chacha = fetched(CipherSuite::ChaCha20Poly1305);
    const Bytes secret = hex(v::kChaChaSecret);
    auto material = derive_packet_key_material(chacha.hkdf(), secret, 32, kPacketIvLength);
    ASSERT_TRUE(material.has_value()) << material.error();
    EXPECT_EQ(bytes(material->key), hex(v::kChaChaKey));
    EXPECT_EQ(bytes(material->iv), hex(v::kChaChaIv));
    EXPECT_EQ(bytes(material->hp), hex(v::kChaChaHp));
    // The next phase starts from the current secret itself, not from the key or IV derived above.
    auto next = derive_next_secret(chacha.hkdf(), secret);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(bytes(*next), hex(v::kChaChaKu));

    // The packet number is XORed, big-endian and right-aligned, into the IV, so the first bytes of
    // the expected nonce are those of the IV and only the tail differs.
    EXPECT_EQ(packet_nonce(std::span<const std::uint8_t, kPacketIvLength>(material->iv),
                           v::kChaChaPacketNumber),
              std::to_array<std::uint8_t>(
                  {0xe0, 0x45, 0x9b, 0x34, 0x74, 0xbd, 0xd0, 0xe4, 0x6d, 0x41, 0x7e, 0xb0}));
    EXPECT_EQ(hex(v::kChaChaNonce).size(), kPacketIvLength);
}

TEST(QuicKeySchedule, OutputLengthsOutsideHkdfsRangeAreRefused) {
    auto sha256 = Hkdf::fetch("SHA256");
    ASSERT_TRUE(sha256.has_value());
    const Bytes secret(32, 1);
    EXPECT_FALSE(sha256->expand_label(secret, kLabelKey, 0).has_value());
    // HKDF can produce at most 255 blocks of hash output. With SHA-256 that is 255 * 32 = 8160
    // bytes, so 8161 is the first length too long.
    EXPECT_FALSE(sha256->expand_label(secret, kLabelKey, 255 * 32 + 1).has_value());
    // An entry left on the queue would later be taken for the error of some unrelated OpenSSL call
    // on this thread.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// The three sample packets, protected byte for byte and opened back.
struct SamplePacket {
    std::string_view name;
    CipherSuite suite;
    std::string_view secret;
    std::string_view header;
    std::string_view payload;
    std::size_t payload_length;  // zero-padded to this, or 0 for as given
    std::uint64_t packet_number;
    PacketLayout layout;
    std::string_view sample;
    // Holds only the kHeaderMaskLength bytes used on a header, not the whole block that the cipher
    // produces.
    std::string_view mask;
    std::string_view protected_header;
    std::string_view packet;
};

// Order matters: other tests take index 0 as the client's Initial and index 1 as the server's. In
// the layout {22, 4, true} the packet number fills bytes 18 to 21, so the sample begins at 22,
// right where the ciphertext does.
const SamplePacket kSamplePackets[] = {
    {"client Initial",
     CipherSuite::Aes128Gcm,
     v::kClientInitialSecret,
     v::kClientInitialHeader,
     v::kClientInitialFrames,
     v::kClientInitialPayloadLength,
     2,
     {22, 4, true},
     v::kClientInitialSample,
     v::kClientInitialMask,
     v::kClientInitialProtectedHeader,
     v::kClientInitialPacket},
    {"server Initial",
     CipherSuite::Aes128Gcm,
     v::kServerInitialSecret,
     v::kServerInitialHeader,
     v::kServerInitialFrames,
     0,
     1,
     {20, 2, true},
     v::kServerInitialSample,
     v::kServerInitialMask,
     v::kServerInitialProtectedHeader,
     v::kServerInitialPacket},
    {"ChaCha20 short header",
     CipherSuite::ChaCha20Poly1305,
     v::kChaChaSecret,
     v::kChaChaHeader,
     v::kChaChaPayload,
     0,
     v::kChaChaPacketNumber,
     {4, 3, false},
     v::kChaChaSample,
     v::kChaChaMask,
     v::kChaChaProtectedHeader,
     v::kChaChaPacket},
};

// Appends zero bytes, which QUIC reads as PADDING frames, up to the stated length. Zero has to
// skip the resize, since resizing to 0 would empty the payload.
Bytes payload_of(const SamplePacket& sample) {
    Bytes payload = hex(sample.payload);
    if (sample.payload_length != 0)
        payload.resize(sample.payload_length, 0);
    return payload;
}

TEST(QuicPacketProtection, SamplePacketsAreProtectedByteForByte) {
    for (const SamplePacket& sample : kSamplePackets) {
        SCOPED_TRACE(sample.name);
        const PacketCipherSuite suite = fetched(sample.suite);
        DirectionKeys sender = keys_for(suite, sample.secret, AeadDirection::Seal);

        const Bytes packet = protect(sender, hex(sample.header), payload_of(sample),
                                     sample.packet_number, sample.layout);

        // Masking touches only header bytes, so the sample can still be read from the finished
        // packet. Sample, mask and header are compared before the whole packet so that a failure
        // points at the step that went wrong.
        const std::size_t sample_offset = sample.layout.header_length - sample.layout.pn_length + 4;
        const Bytes taken(packet.begin() + sample_offset,
                          packet.begin() + sample_offset + kHeaderSampleLength);
        EXPECT_EQ(taken, hex(sample.sample));
        const auto mask = mask_of(sender, taken);
        EXPECT_EQ(Bytes(mask.begin(), mask.begin() + kHeaderMaskLength), hex(sample.mask));
        EXPECT_EQ(Bytes(packet.begin(), packet.begin() + sample.layout.header_length),
                  hex(sample.protected_header));
        EXPECT_EQ(packet, hex(sample.packet));
    }
}

TEST(QuicPacketProtection, SamplePacketsOpenBackToTheirPayload) {
    for (const SamplePacket& sample : kSamplePackets) {
        SCOPED_TRACE(sample.name);
        const PacketCipherSuite suite = fetched(sample.suite);
        // Opening starts from the vector's packet rather than from the output of protect, so a
        // mistake made alike in both directions cannot cancel itself out.
        DirectionKeys receiver = keys_for(suite, sample.secret, AeadDirection::Open);

        const Unprotected opened =
            unprotect(receiver, hex(sample.packet), sample.packet_number, sample.layout);
        ASSERT_EQ(opened.result, 0);
        EXPECT_EQ(opened.payload, payload_of(sample));
    }
}

TEST(QuicPacketProtection, ClientInitialKeysSealWhatTheServerOpens) {
    const PacketCipherSuite aes128 = fetched(CipherSuite::Aes128Gcm);
    // Both directions come from the one connection ID, but from different secrets: the client
    // seals with the client secret and opens with the server secret. The IV checks would catch the
    // two being swapped.
    auto client = make_client_initial_keys(aes128, hex(v::kDestinationConnectionId));
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(bytes(client->seal.iv), hex(v::kClientIv));
    EXPECT_EQ(bytes(client->open.iv), hex(v::kServerIv));

    const SamplePacket& from_client = kSamplePackets[0];
    EXPECT_EQ(protect(client->seal, hex(from_client.header), payload_of(from_client),
                      from_client.packet_number, from_client.layout),
              hex(from_client.packet));
    const SamplePacket& from_server = kSamplePackets[1];
    const Unprotected opened = unprotect(client->open, hex(from_server.packet),
                                         from_server.packet_number, from_server.layout);
    ASSERT_EQ(opened.result, 0);
    EXPECT_EQ(opened.payload, payload_of(from_server));

    const PacketCipherSuite chacha = fetched(CipherSuite::ChaCha20Poly1305);
    // QUIC fixes AES-128-GCM for Initial packets, so another suite has to be refused here.
    EXPECT_FALSE(make_client_initial_keys(chacha, hex(v::kDestinationConnectionId)).has_value());
}

// Whatever is wrong with a packet, opening it reports a decryption failure and nothing
// else: no other error for ngtcp2 to close on, nothing left on OpenSSL's queue, and the
// key's context still opens the genuine packet afterwards.
TEST(QuicPacketProtection, DamagedPacketsAreRejected) {
    const SamplePacket& sample = kSamplePackets[1];
    const PacketCipherSuite aes128 = fetched(CipherSuite::Aes128Gcm);
    const Bytes genuine = hex(sample.packet);
    const std::size_t header = sample.layout.header_length;

    // The wrong packet number is 257, or 0x0101, which shares its low byte with the genuine 1. The
    // number on the wire is untouched, so the failure comes from the nonce, which is built from
    // the full number. With the wrong key the header mask is wrong too, so the AAD is garbled as
    // well.
    const struct {
        std::string_view what;
        std::string_view secret;
        std::uint64_t packet_number;
        Bytes packet;
    } cases[] = {
        {"tampered tag", sample.secret, 1,
         [&] {
             Bytes p = genuine;
             p.back() ^= 0x01;
             return p;
         }()},
        {"tampered ciphertext", sample.secret, 1,
         [&] {
             Bytes p = genuine;
             // Byte 20 + 40 = 60 lies beyond the sample at bytes 22 to 37, so the header still
             // unmasks correctly and only the tag check can reject the packet.
             p[header + 40] ^= 0x80;
             return p;
         }()},
        {"tampered header", sample.secret, 1,
         [&] {
             Bytes p = genuine;
             p[6] ^= 0x01;  // the Destination Connection ID, under the AAD only
             return p;
         }()},
        {"truncated by one byte", sample.secret, 1, Bytes(genuine.begin(), genuine.end() - 1)},
        {"shorter than a tag", sample.secret, 1,
         Bytes(genuine.begin(), genuine.begin() + header + kAeadTagLength - 1)},
        {"wrong key", v::kClientInitialSecret, 1, genuine},
        {"wrong packet number", sample.secret, 257, genuine},
    };
    // One receiver serves the whole loop, so a failed open that damaged its context would show in
    // the genuine packet opened at the end of each round.
    DirectionKeys receiver = keys_for(aes128, sample.secret, AeadDirection::Open);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built even when unused, so that the reference below stays valid for the rest of the
        // round.
        DirectionKeys other = keys_for(aes128, c.secret, AeadDirection::Open);
        DirectionKeys& keys = c.secret == sample.secret ? receiver : other;
        PacketLayout layout = sample.layout;
        // A packet too short to sample never reaches the AEAD: ngtcp2 drops it first.
        if (c.packet.size() < header - layout.pn_length + 4 + kHeaderSampleLength) {
            // Only the case shorter than a tag lands here: it has 20 + 15 = 35 bytes, while
            // sampling needs 22 + 16 = 38. unprotect would return its own error before reaching
            // the AEAD, so the callback is called directly with the 15-byte body.
            const ngtcp2_crypto_aead_ctx aead = ngtcp2_view(*keys.aead);
            const auto nonce = packet_nonce(std::span<const std::uint8_t, kPacketIvLength>(keys.iv),
                                            c.packet_number);
            Bytes copy = c.packet;
            EXPECT_EQ(decrypt_callback(copy.data() + header, nullptr, &aead, copy.data() + header,
                                       copy.size() - header, nonce.data(), nonce.size(),
                                       copy.data(), header),
                      NGTCP2_ERR_DECRYPT);
        } else {
            const Unprotected opened =
                unprotect(keys, c.packet, c.packet_number, layout, /*genuine=*/false);
            EXPECT_EQ(opened.result, NGTCP2_ERR_DECRYPT);
        }
        EXPECT_EQ(ERR_peek_error(), 0u);
        const Unprotected again = unprotect(receiver, genuine, 1, layout);
        EXPECT_EQ(again.result, 0);
    }
}

// A one-shot seal on a fresh context per packet: what a prepared context must match on every
// packet it seals, whatever the packets before it left behind.
Bytes one_shot_seal(const PacketCipherSuite& suite, std::span<const std::uint8_t> key,
                    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                    std::span<const std::uint8_t> plaintext) {
    EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    Bytes out(plaintext.size() + kAeadTagLength);
    int written = 0;
    EXPECT_EQ(
        EVP_EncryptInit_ex2(context.get(), suite.aead_cipher(), key.data(), nonce.data(), nullptr),
        1);
    // A null output pointer tells OpenSSL that the input is AAD; it has to go in before any
    // plaintext.
    EXPECT_EQ(EVP_EncryptUpdate(context.get(), nullptr, &written, aad.data(),
                                static_cast<int>(aad.size())),
              1);
    EXPECT_EQ(EVP_EncryptUpdate(context.get(), out.data(), &written, plaintext.data(),
                                static_cast<int>(plaintext.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(context.get(), out.data() + written, &written), 1);
    // The tag exists only after the final call. It is stored right behind the ciphertext, the
    // layout that encrypt_callback produces.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, 16,
                                  out.data() + plaintext.size()),
              1);
    return out;
}

TEST(QuicPacketProtection, PreparedContextsMatchAFreshContextOnEveryPacket) {
    for (const CipherSuite id :
         {CipherSuite::Aes128Gcm, CipherSuite::Aes256Gcm, CipherSuite::ChaCha20Poly1305}) {
        SCOPED_TRACE(static_cast<int>(id));
        const PacketCipherSuite suite = fetched(id);
        const Bytes key(suite.key_length(), 0x5a);
        const Bytes iv(kPacketIvLength, 0xc3);
        auto sealer = AeadContext::create(suite, key, AeadDirection::Seal);
        auto opener = AeadContext::create(suite, key, AeadDirection::Open);
        ASSERT_TRUE(sealer.has_value() && opener.has_value());
        const ngtcp2_crypto_aead_ctx seal_view = ngtcp2_view(**sealer);
        const ngtcp2_crypto_aead_ctx open_view = ngtcp2_view(**opener);
        const ngtcp2_crypto_aead aead = suite.aead();
        EXPECT_EQ(aead.max_overhead, kAeadTagLength);

        // Lengths around block and tag sizes, an empty payload, sealed in place.
        for (const std::size_t length : {0uz, 1uz, 15uz, 16uz, 17uz, 64uz, 1200uz}) {
            SCOPED_TRACE(length);
            // Each length gets its own packet number, from 1000 to 2200, so no nonce repeats under
            // the one key. For 1000, or 0x03e8, the last two bytes of the 0xc3-filled IV become
            // 0xc0 and 0x2b.
            const std::uint64_t packet_number = 1000 + length;
            const auto nonce =
                packet_nonce(std::span<const std::uint8_t, kPacketIvLength>(iv), packet_number);
            // AAD lengths vary between 1 and 23 and do not simply grow: 64 gives 19 but 1200 gives
            // 5. AAD left over from an earlier packet would change the tag.
            const Bytes aad(length % 23 + 1, static_cast<std::uint8_t>(length));
            Bytes plaintext(length);
            for (std::size_t i = 0; i < length; ++i)
                plaintext[i] = static_cast<std::uint8_t>(i * 7 + length);
            Bytes buffer = plaintext;
            buffer.resize(length + kAeadTagLength);
            ASSERT_EQ(encrypt_callback(buffer.data(), &aead, &seal_view, buffer.data(), length,
                                       nonce.data(), nonce.size(), aad.data(), aad.size()),
                      0);
            // Has to come before the open below, which overwrites the ciphertext in the same
            // buffer.
            EXPECT_EQ(buffer, one_shot_seal(suite, key, nonce, aad, plaintext));
            ASSERT_EQ(
                decrypt_callback(buffer.data(), &aead, &open_view, buffer.data(), buffer.size(),
                                 nonce.data(), nonce.size(), aad.data(), aad.size()),
                0);
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)),
                      plaintext);
        }
    }
}

TEST(QuicPacketProtection, HeaderMasksMatchTheCipherOverTheSampleAlone) {
    // AES-256's mask has no published sample: it is the first block of AES-256-ECB over
    // the sample, whatever mask came before it.
    const PacketCipherSuite aes256 = fetched(CipherSuite::Aes256Gcm);
    const Bytes key(32, 0x11);
    auto context = HeaderProtectionContext::create(aes256, key);
    ASSERT_TRUE(context.has_value()) << context.error();
    for (int round = 0; round < 3; ++round) {
        // The sample differs each round, so a context that chained one block into the next would
        // fail from the second round on.
        const Bytes sample(kHeaderSampleLength, static_cast<std::uint8_t>(0x20 + round));
        std::array<std::uint8_t, kHeaderSampleLength> mask{};
        const ngtcp2_crypto_cipher_ctx view = ngtcp2_view(**context);
        ASSERT_EQ(hp_mask_callback(mask.data(), nullptr, &view, sample.data()), 0);

        EvpCipherCtxPtr fresh(EVP_CIPHER_CTX_new());
        std::array<std::uint8_t, kHeaderSampleLength> expected{};
        int written = 0;
        ASSERT_EQ(
            EVP_EncryptInit_ex2(fresh.get(), aes256.header_cipher(), key.data(), nullptr, nullptr),
            1);
        // Exactly one AES block goes in and comes straight out when encrypting, so no final call
        // is needed.
        ASSERT_EQ(EVP_EncryptUpdate(fresh.get(), expected.data(), &written, sample.data(), 16), 1);
        EXPECT_EQ(mask, expected);
    }
}

TEST(QuicPacketProtection, RetryIntegrityTagOverThePseudoPacket) {
    const PacketCipherSuite aes128 = fetched(CipherSuite::Aes128Gcm);
    auto retry = make_retry_aead_context(aes128);
    ASSERT_TRUE(retry.has_value()) << retry.error();
    const Bytes packet = hex(v::kRetryPacket);
    const Bytes odcid = hex(v::kDestinationConnectionId);
    // The pseudo-packet is the length and bytes of the connection ID the client first chose, then
    // the Retry packet without its tag. That ID is what ties the Retry to the client's own first
    // packet.
    Bytes pseudo{static_cast<std::uint8_t>(odcid.size())};
    pseudo.insert(pseudo.end(), odcid.begin(), odcid.end());
    pseudo.insert(pseudo.end(), packet.begin(), packet.end() - kAeadTagLength);

    // ngtcp2 checks the tag by sealing nothing with its fixed nonce.
    static constexpr std::string_view kNonce = NGTCP2_RETRY_NONCE_V1;
    std::array<std::uint8_t, kAeadTagLength> tag{};
    const ngtcp2_crypto_aead_ctx view = ngtcp2_view(**retry);
    // With no plaintext the output is the tag alone, which is why the buffer needs only
    // kAeadTagLength bytes.
    ASSERT_EQ(encrypt_callback(tag.data(), nullptr, &view, nullptr, 0,
                               reinterpret_cast<const std::uint8_t*>(kNonce.data()), kNonce.size(),
                               pseudo.data(), pseudo.size()),
              0);
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), Bytes(packet.end() - kAeadTagLength, packet.end()));
}

TEST(QuicPacketProtection, KeyUpdateDerivesTheNextPhaseForBothDirections) {
    const PacketCipherSuite chacha = fetched(CipherSuite::ChaCha20Poly1305);
    const Bytes current = hex(v::kChaChaSecret);
    Bytes rx_secret(32), tx_secret(32), rx_iv(kPacketIvLength), tx_iv(kPacketIvLength);
    ngtcp2_crypto_aead_ctx rx_ctx{}, tx_ctx{};
    // The same secret goes in for both directions, so the two new secrets and IVs have to come out
    // equal, and a packet sealed with one context can be opened with the other.
    ASSERT_EQ(update_key(chacha, rx_secret.data(), tx_secret.data(), &rx_ctx, rx_iv.data(), &tx_ctx,
                         tx_iv.data(), current.data(), current.data(), current.size()),
              0);
    EXPECT_EQ(rx_secret, hex(v::kChaChaKu));
    EXPECT_EQ(tx_secret, hex(v::kChaChaKu));
    EXPECT_EQ(rx_iv, tx_iv);

    // What the new sending key seals, the new receiving key opens; the old key does not.
    const auto nonce = packet_nonce(std::span<const std::uint8_t, kPacketIvLength>(tx_iv), 7);
    const Bytes aad = hex(v::kChaChaHeader);
    Bytes buffer = {0x01, 0x02, 0x03};
    buffer.resize(3 + kAeadTagLength);
    ASSERT_EQ(encrypt_callback(buffer.data(), nullptr, &tx_ctx, buffer.data(), 3, nonce.data(),
                               nonce.size(), aad.data(), aad.size()),
              0);
    DirectionKeys old_keys = keys_for(chacha, v::kChaChaSecret, AeadDirection::Open);
    const ngtcp2_crypto_aead_ctx old_view = ngtcp2_view(*old_keys.aead);
    // Opening works in place and may overwrite its buffer even when it fails, so the old key gets
    // a copy and the sealed bytes stay intact for the new key.
    Bytes copy = buffer;
    EXPECT_EQ(decrypt_callback(copy.data(), nullptr, &old_view, copy.data(), copy.size(),
                               nonce.data(), nonce.size(), aad.data(), aad.size()),
              NGTCP2_ERR_DECRYPT);
    ASSERT_EQ(decrypt_callback(buffer.data(), nullptr, &rx_ctx, buffer.data(), buffer.size(),
                               nonce.data(), nonce.size(), aad.data(), aad.size()),
              0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{0x01, 0x02, 0x03}));

    // ngtcp2 hands the contexts back through the delete callback; a leak would show here.
    delete_aead_ctx_callback(nullptr, &rx_ctx, nullptr);
    delete_aead_ctx_callback(nullptr, &tx_ctx, nullptr);
    EXPECT_EQ(rx_ctx.native_handle, nullptr);

    // 48 does not match the 32-byte secrets of this suite. After the refusal the contexts are
    // still empty, so there is nothing to hand to the delete callback.
    ngtcp2_crypto_aead_ctx untouched{};
    EXPECT_EQ(update_key(chacha, rx_secret.data(), tx_secret.data(), &untouched, rx_iv.data(),
                         &untouched, tx_iv.data(), current.data(), current.data(), 48),
              NGTCP2_ERR_CALLBACK_FAILURE);
    EXPECT_EQ(untouched.native_handle, nullptr);
}

// ngtcp2 discards a packet that fails to decrypt but treats a callback failure as an error of the
// connection. Reporting misuse as a decryption failure would hide a programming mistake as packet
// loss.
TEST(QuicPacketProtection, MisuseIsACallbackFailureNotADecryptionFailure) {
    const PacketCipherSuite aes128 = fetched(CipherSuite::Aes128Gcm);
    DirectionKeys opener = keys_for(aes128, v::kClientInitialSecret, AeadDirection::Open);
    // Both sides share one secret, so only the direction can make the first two calls fail.
    DirectionKeys sealer = keys_for(aes128, v::kClientInitialSecret, AeadDirection::Seal);
    const Bytes nonce(kPacketIvLength, 0);
    const Bytes aad(4, 0);
    // Room for 16 bytes of plaintext and the tag, so the same buffer serves the seal calls with
    // length 16 and the open call with length 32.
    Bytes buffer(32, 0);
    const ngtcp2_crypto_aead_ctx open_view = ngtcp2_view(*opener.aead);
    const ngtcp2_crypto_aead_ctx seal_view = ngtcp2_view(*sealer.aead);
    const ngtcp2_crypto_aead_ctx empty{};

    EXPECT_EQ(encrypt_callback(buffer.data(), nullptr, &open_view, buffer.data(), 16, nonce.data(),
                               nonce.size(), aad.data(), aad.size()),
              NGTCP2_ERR_CALLBACK_FAILURE);
    EXPECT_EQ(decrypt_callback(buffer.data(), nullptr, &seal_view, buffer.data(), 32, nonce.data(),
                               nonce.size(), aad.data(), aad.size()),
              NGTCP2_ERR_CALLBACK_FAILURE);
    // The context is the right one here; the nonce length of 8 instead of kPacketIvLength is what
    // has to be refused.
    EXPECT_EQ(encrypt_callback(buffer.data(), nullptr, &seal_view, buffer.data(), 16, nonce.data(),
                               8, aad.data(), aad.size()),
              NGTCP2_ERR_CALLBACK_FAILURE);
    EXPECT_EQ(encrypt_callback(buffer.data(), nullptr, &empty, buffer.data(), 16, nonce.data(),
                               nonce.size(), aad.data(), aad.size()),
              NGTCP2_ERR_CALLBACK_FAILURE);
    EXPECT_EQ(hp_mask_callback(buffer.data(), nullptr, nullptr, buffer.data()),
              NGTCP2_ERR_CALLBACK_FAILURE);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(QuicPacketProtection, KeysOfTheWrongLengthAreRefused) {
    const PacketCipherSuite aes128 = fetched(CipherSuite::Aes128Gcm);
    const PacketCipherSuite aes256 = fetched(CipherSuite::Aes256Gcm);
    EXPECT_FALSE(AeadContext::create(aes128, Bytes(32, 1), AeadDirection::Seal).has_value());
    EXPECT_FALSE(AeadContext::create(aes256, Bytes(16, 1), AeadDirection::Open).has_value());
    EXPECT_FALSE(HeaderProtectionContext::create(aes256, Bytes(16, 1)).has_value());
    // The Retry tag uses a fixed AES-128-GCM key, so a suite with a longer key cannot hold it.
    EXPECT_FALSE(make_retry_aead_context(aes256).has_value());
}

TEST(QuicPacketProtection, TlsCipherSuitesMapToPacketProtection) {
    EXPECT_EQ(cipher_suite_from_tls(0x1301), CipherSuite::Aes128Gcm);
    EXPECT_EQ(cipher_suite_from_tls(0x1302), CipherSuite::Aes256Gcm);
    EXPECT_EQ(cipher_suite_from_tls(0x1303), CipherSuite::ChaCha20Poly1305);
    EXPECT_EQ(cipher_suite_from_tls(0x1304), std::nullopt);  // AES-128-CCM
    // The CCM variant with the shortened tag, which QUIC does not allow.
    EXPECT_EQ(cipher_suite_from_tls(0x1305), std::nullopt);

    const PacketCipherSuite aes256 = fetched(CipherSuite::Aes256Gcm);
    const ngtcp2_crypto_ctx context = aes256.crypto_ctx();
    // The ngtcp2 view points at the suite's own cipher objects, not at separately fetched ones.
    EXPECT_EQ(context.aead.native_handle, aes256.aead_cipher());
    EXPECT_EQ(context.hp.native_handle, aes256.header_cipher());
    // AES-256-GCM is paired with SHA-384 in TLS 1.3, hence 48 bytes where the other two suites
    // have 32.
    EXPECT_EQ(aes256.hkdf().hash_length(), 48u);
    // The number of packets one AES-GCM key may seal before it has to be updated: 8,388,608.
    EXPECT_EQ(context.max_encryption, 1ULL << 23);
}

}  // namespace
}  // namespace quorvelin::core::quic_crypto
