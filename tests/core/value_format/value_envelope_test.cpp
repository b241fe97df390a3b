/*
 * Checks how a payload becomes a stored envelope and how it is read back. An envelope is a
 * version, a selector byte and, when protected, a key ID followed by the sealed body. The selector
 * packs profile, compression and payload format, and the decoder uses it to decide which key and
 * which steps apply. Local helpers build codecs from fixed keys and reduce encode and decode to
 * plain byte vectors, dropping the budget reservations on return. The tests cover round trips, the
 * order of refusals, tampering, fixed byte vectors and budget accounting.
 */
#include "quorvelin/core/value_format/value_envelope.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/core_test_support.hpp"
#include "quorvelin/core/crypto/derivation_labels.hpp"

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ve = value_errors;

const Bytes kEnvelopeItem{'k', 'e', 'y'};
const Bytes kEnvelopePayload{'p', 'a', 'y', 'l', 'o', 'a', 'd'};
constexpr ValueCompressionOptions kPlain{};

std::array<std::uint8_t, 32> root_key(std::uint8_t fill = 0x11) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    return key;
}

// A codec built this way accepts its own profile only and writes under key ID 1.
ValueCodec root_codec(ProtectionProfile profile, ValueCompressionOptions compression = kPlain) {
    return build_root_key_value_codec(root_key(), compression, profile).value();
}

// Both protected profiles, any active key (the keyring connect's mask).
ValueCodec keyring_codec(ProtectionProfile profile, std::uint64_t active) {
    // ID 1 takes one byte in the envelope and ID 300 takes two, so both key ID lengths get used.
    // Key 1 has the same material as the root codec's key.
    ValueKeyring keyring;
    EXPECT_TRUE(keyring.insert(1, root_key()).has_value());
    EXPECT_TRUE(keyring.insert(300, root_key(0x22)).has_value());
    // Selection has to happen before the keyring is moved into the codec.
    EXPECT_TRUE(keyring.select_active(active).has_value());
    auto codec = build_value_codec(std::move(keyring), kPlain, profile).value();
    // Widening the mask affects reading alone: the codec still writes its own profile but opens
    // envelopes of the other one.
    codec.set_accepted_profiles(ACCEPT_ROBUST | ACCEPT_COMPACT);
    return codec;
}

// Only the bytes leave this function. The reservation dies with the envelope, so a sealed result
// no longer counts against the budget; the budget test depends on that.
std::expected<Bytes, ValueError> seal(const ValueCodec& codec, const Bytes& payload,
                                      NamespaceId ns = 1, const Bytes& item = kEnvelopeItem,
                                      PayloadFormat format = PayloadFormat::OpaqueBytes) {
    auto envelope = encode_value_envelope(codec, ns, item, format, BorrowedPayload{payload});
    if (!envelope)
        return std::unexpected(envelope.error());
    return std::move(envelope->bytes);
}

// The stored bytes come in with an empty reservation, which leaves it to the decoder to charge
// them. That charge ends when this function returns.
std::expected<Bytes, ValueError> open(const ValueCodec& codec, Bytes stored, NamespaceId ns = 1,
                                      const Bytes& item = kEnvelopeItem) {
    auto decoded = decode_value_envelope(codec, ns, item, BudgetedValue{std::move(stored), {}});
    if (!decoded)
        return std::unexpected(decoded.error());
    return std::move(decoded->bytes);
}

using test::hex;

TEST(ValueSelector, ParsesTheThreeFieldsInCheckOrder) {
    // 0x15 is 01 01 01 in its low six bits. Bits 0 and 1 give Robust, bits 2 and 3 give Zstd, and
    // bits 4 and 5 give StructuredValue.
    EXPECT_EQ(parse_value_selector(0x15),
              (ValueSelector{ProtectionProfile::Robust, ValueCompression::Zstd,
                             PayloadFormat::StructuredValue}));
    EXPECT_EQ(parse_value_selector(0x02)->profile, ProtectionProfile::Compact);
    // Bytes with several bad fields show the order. 0x3F has the value 3 in all three fields and
    // fails as a selector, so the profile goes before compression. 0x3C has a good profile but bad
    // compression and format, and compression is the one reported.
    const struct {
        std::uint8_t byte;
        ValueError error;
    } refusals[] = {
        {0xFF, ve::UnsupportedSelector{0xFF}},   {0x43, ve::UnsupportedSelector{0x43}},
        {0x3F, ve::UnsupportedSelector{0x3F}},   {0x3C, ve::UnsupportedCompression{3}},
        {0x30, ve::UnsupportedPayloadFormat{3}}, {0x08, ve::UnsupportedCompression{2}},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(parse_value_selector(r.byte), std::unexpected(r.error));
    EXPECT_EQ(fmt_value_error(ve::UnsupportedSelector{0x03}), "unsupported value selector 0x03");
    // Each byte the parser accepts must encode back to itself, so no two bytes can mean the same
    // selector. Refused bytes are skipped, and from 0x40 up one of the top two bits would be set.
    for (std::uint8_t byte = 0; byte < 0x40; ++byte) {
        if (const auto parsed = parse_value_selector(byte)) {
            EXPECT_EQ(value_selector_byte(*parsed), byte);
        }
    }
}

TEST(ValueEnvelope, Vu128FieldRefusals) {
    // A first byte of 0x80 announces two bytes. Its low six bits are 0 and the second byte counts
    // in units of 64, so 2 gives 128. The second number in the result is the count of bytes read.
    EXPECT_EQ(read_envelope_vu128(Bytes{0x80, 0x02}, ENVELOPE_VERSION_FIELD),
              (EnvelopeVu128{128, 2}));
    // The last two rows decode to 64 and 0, which fit in one byte. Refusing the longer form leaves
    // one encoding per number. 0xF8 with nine bytes after it gets the same reason as a field that
    // was cut off.
    const struct {
        Bytes bytes;
        std::string_view reason;
    } cases[] = {
        {{}, "field is truncated"},
        {{0x80}, "field is truncated or overlong"},
        {{0xF8, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "field is truncated or overlong"},
        {{0x80, 0x01}, "field is not canonical"},
        {{0x80, 0x00}, "field is not canonical"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_envelope_vu128(c.bytes, ENVELOPE_KEY_ID_FIELD),
                  std::unexpected(ValueError(ve::InvalidVu128{ENVELOPE_KEY_ID_FIELD, c.reason})));
    }
}

TEST(ValueEnvelope, UnprotectedVectors) {
    const ValueCodec plain = unprotected_value_codec(kPlain);
    // An empty payload still needs its two header bytes: version 1, then selector 0 for
    // unprotected, uncompressed and opaque bytes.
    EXPECT_EQ(seal(plain, {}), (Bytes{0x01, 0x00}));
    EXPECT_EQ(open(plain, {0x01, 0x00}), Bytes{});
    EXPECT_EQ(
        seal(plain, kEnvelopePayload, 1, kEnvelopeItem, PayloadFormat::StructuredValue).value()[1],
        0x10);
    auto decoded =
        decode_value_envelope(plain, 1, kEnvelopeItem, BudgetedValue{{0x01, 0x10, 0xF6}, {}});
    ASSERT_TRUE(decoded.has_value());
    // The format comes from the stored selector and not from the codec, so the reader learns what
    // the writer declared.
    EXPECT_EQ(decoded->format, PayloadFormat::StructuredValue);
    EXPECT_EQ(decoded->bytes, Bytes{0xF6});
}

// The first failing check decides the error, so rows may be wrong in more than one way. Moving a
// check in the decoder changes which error callers see.
TEST(ValueEnvelope, DecoderChecksInOrder) {
    const ValueCodec plain = unprotected_value_codec(kPlain);
    const ValueCodec robust = root_codec(ProtectionProfile::Robust);
    const ValueCodec compact = root_codec(ProtectionProfile::Compact);
    const Bytes robust_envelope = seal(robust, kEnvelopePayload).value();
    const Bytes compact_envelope = seal(compact, kEnvelopePayload).value();
    // The first row has a bad namespace, a 40-byte item and no stored bytes, and the namespace
    // wins. The second shows the item length going before the envelope. A profile mismatch lists
    // the codec's own profile first and the stored one second. An unprotected codec has no keys,
    // so a Robust envelope gives KeyUnavailable with ID 0.
    const struct {
        const char* name;
        const ValueCodec* codec;
        NamespaceId ns;
        Bytes item;
        Bytes stored;
        ValueError error;
    } cases[] = {
        {"namespace 0", &plain, 0, Bytes(40), {}, ve::InvalidNamespace{}},
        {"item 33", &plain, 1, Bytes(33), {}, ve::InvalidItemIdLength{33}},
        {"empty",
         &plain,
         1,
         kEnvelopeItem,
         {},
         ve::InvalidVu128{ENVELOPE_VERSION_FIELD, "field is truncated"}},
        {"version only", &plain, 1, kEnvelopeItem, {0x01}, ve::TruncatedEnvelope{}},
        {"version 0", &plain, 1, kEnvelopeItem, {0x00, 0x01, 0x02}, ve::CallerOwnedV0Required{}},
        {"version 2", &plain, 1, kEnvelopeItem, {0x02, 0x00}, ve::UnsupportedVersion{2}},
        {"version 128", &plain, 1, kEnvelopeItem, {0x80, 0x02, 0x00}, ve::UnsupportedVersion{128}},
        {"version 64 long",
         &plain,
         1,
         kEnvelopeItem,
         {0x80, 0x01},
         ve::InvalidVu128{ENVELOPE_VERSION_FIELD, "field is not canonical"}},
        {"selector", &plain, 1, kEnvelopeItem, {0x01, 0x43}, ve::UnsupportedSelector{0x43}},
        {"robust by plain", &plain, 1, kEnvelopeItem, robust_envelope, ve::KeyUnavailable{0}},
        {"plain by robust", &robust, 1, kEnvelopeItem, {0x01, 0x00}, ve::ProtectionRequired{}},
        {"compact by robust", &robust, 1, kEnvelopeItem, compact_envelope,
         ve::ProtectionProfileMismatch{ProtectionProfile::Robust, ProtectionProfile::Compact}},
        {"no key ID",
         &robust,
         1,
         kEnvelopeItem,
         {0x01, 0x01},
         ve::InvalidVu128{ENVELOPE_KEY_ID_FIELD, "field is truncated"}},
        {"key ID 0", &robust, 1, kEnvelopeItem, {0x01, 0x01, 0x00}, ve::InvalidValueKeyId{0}},
        {"unknown key", &robust, 1, kEnvelopeItem, {0x01, 0x01, 0x07}, ve::KeyUnavailable{7}},
        {"short robust", &robust, 1, kEnvelopeItem, Bytes{0x01, 0x01, 0x01, 1, 2, 3},
         ve::TruncatedProtectedBody{}},
        {"short compact", &compact, 1, kEnvelopeItem, Bytes{0x01, 0x02, 0x01, 1, 2, 3},
         ve::TruncatedProtectedBody{}},
        {"zstd truncated", &plain, 1, kEnvelopeItem, {0x01, 0x04, 0x28}, ve::TruncatedEnvelope{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open(*c.codec, c.stored, c.ns, c.item), std::unexpected(c.error));
    }
    // Size limits come before the version is read.
    EXPECT_EQ(open(plain, Bytes(67108865, 0x00)),
              std::unexpected(ValueError(ve::EncodedValueTooLarge{67108865, 67108864})));
}

TEST(ValueEnvelope, ProtectedRoundTripsAndTampering) {
    for (const ProtectionProfile profile :
         {ProtectionProfile::Robust, ProtectionProfile::Compact}) {
        SCOPED_TRACE(static_cast<int>(profile));
        const ValueCodec codec = root_codec(profile);
        const Bytes envelope = seal(codec, kEnvelopePayload).value();
        const std::size_t overhead = profile == ProtectionProfile::Robust ? 28 : 16;
        // The 3 stands for version, selector and key ID, one byte each because the ID is 1. With
        // seven payload bytes the Robust envelope has 38 bytes and the Compact one 26.
        ASSERT_EQ(envelope.size(), 3 + overhead + kEnvelopePayload.size());
        EXPECT_EQ(envelope[0], 0x01);
        EXPECT_EQ(envelope[1], protection_code(profile));
        EXPECT_EQ(envelope[2], 0x01);  // value key 1: the root key
        EXPECT_EQ(open(codec, envelope), kEnvelopePayload);
        EXPECT_EQ(open(codec, seal(codec, {}).value()), Bytes{});

        const ValueError auth = ve::Authentication{};
        // Namespace and item are not stored in the envelope. The reader has to supply the same
        // ones, and a wrong one shows up only as a failed authentication.
        EXPECT_EQ(open(codec, envelope, 2), std::unexpected(auth));
        EXPECT_EQ(open(codec, envelope, 1, Bytes{'o', 't', 'h'}), std::unexpected(auth));
        // The loop starts behind the three header bytes, which the decoder parses before it opens
        // the body. From there on, every single byte must matter, whether it belongs to nonce,
        // ciphertext or tag.
        for (std::size_t i = 3; i < envelope.size(); ++i) {
            Bytes flipped = envelope;
            flipped[i] ^= 0x80;
            EXPECT_EQ(open(codec, flipped), std::unexpected(auth)) << "byte " << i;
        }
        // The selector is authenticated: marking the payload structured breaks it.
        Bytes reformatted = envelope;
        // 0x01 becomes 0x11 and 0x02 becomes 0x12. Both are valid selectors, so parsing succeeds
        // and only authentication can refuse them.
        reformatted[1] |= 0x10;
        EXPECT_EQ(open(codec, reformatted), std::unexpected(auth));
    }
    // Same material under another key ID does not open: the key ID is in the AAD and in
    // the key derivation.
    const ValueCodec keyring = keyring_codec(ProtectionProfile::Compact, 1);
    Bytes envelope = seal(keyring, kEnvelopePayload).value();
    // Both IDs hold the key that sealed the envelope. After the ID byte is changed to 2 the lookup
    // succeeds, so the refusal cannot come from a missing key.
    ValueKeyring twin;
    ASSERT_TRUE(twin.insert(1, root_key()).has_value());
    ASSERT_TRUE(twin.insert(2, root_key()).has_value());
    auto twin_codec =
        build_value_codec(std::move(twin), kPlain, ProtectionProfile::Compact).value();
    envelope[2] = 0x02;
    EXPECT_EQ(open(twin_codec, envelope), std::unexpected(ValueError(ve::Authentication{})));
}

TEST(ValueEnvelope, KeyringCodecsOpenEitherProtectedProfile) {
    const ValueCodec robust_writer = keyring_codec(ProtectionProfile::Robust, 300);
    const ValueCodec compact_writer = keyring_codec(ProtectionProfile::Compact, 1);
    const Bytes robust = seal(robust_writer, kEnvelopePayload).value();
    // Key ID 300 is stored as 0xAC 0x04: the low six bits of 0xAC are 44, and 4 times 64 adds 256.
    EXPECT_EQ((Bytes(robust.begin(), robust.begin() + 4)), (Bytes{0x01, 0x01, 0xAC, 0x04}));
    // The key for reading is found by the ID in the envelope. This codec's active key is 1, yet it
    // opens an envelope written under 300.
    EXPECT_EQ(open(compact_writer, robust), kEnvelopePayload);
    EXPECT_EQ(open(robust_writer, seal(compact_writer, kEnvelopePayload).value()),
              kEnvelopePayload);
    // The mask covers the two protected profiles only, so an unprotected envelope is still
    // refused.
    EXPECT_EQ(open(robust_writer, {0x01, 0x00}),
              std::unexpected(ValueError(ve::ProtectionRequired{})));

    // A codec without an active key can be built, but writing fails. The error carries ID 0, which
    // no key can have.
    ValueKeyring no_active;
    ASSERT_TRUE(no_active.insert(1, root_key()).has_value());
    const auto inactive =
        build_value_codec(std::move(no_active), kPlain, ProtectionProfile::Robust);
    EXPECT_EQ(seal(*inactive, kEnvelopePayload),
              std::unexpected(ValueError(ve::KeyUnavailable{0})));
}

// The stored format, pinned: labels, key derivation, AAD and body layout.
TEST(ValueEnvelope, FixedVectors) {
    ValueCodec robust = root_codec(ProtectionProfile::Robust);
    // Robust output changes with each nonce, so a fixed vector needs a fixed source. The nonce
    // bytes 00 to 0b can be seen right after the three header bytes.
    robust.set_nonce_source(
        [](std::span<std::uint8_t, 12> nonce) -> std::expected<void, std::string> {
            for (std::size_t i = 0; i < nonce.size(); ++i)
                nonce[i] = static_cast<std::uint8_t>(i);
            return {};
        });
    const Bytes robust_envelope = seal(robust, kEnvelopePayload, 42).value();
    // 3 header bytes, 12 nonce bytes, 7 payload bytes and a 16-byte tag make 38. A mismatch here
    // means that envelopes already stored may no longer open.
    EXPECT_EQ(robust_envelope,
              hex("010101000102030405060708090a0b48132191d4581a08a222b0d6cf2574b2203b0417275004"));
    EXPECT_EQ(open(robust, robust_envelope, 42), kEnvelopePayload);

    // Compact is deterministic and stores no nonce, so this vector needs no nonce source and is 12
    // bytes shorter.
    const ValueCodec compact = root_codec(ProtectionProfile::Compact);
    const Bytes compact_envelope = seal(compact, kEnvelopePayload, 42).value();
    EXPECT_EQ(compact_envelope, hex("010201cf3cf242c94aa96c8367d4e182526991f252ed0448bdd1"));

    // 40 bytes are fixed; the item and the encoded key ID add their own lengths, one byte each
    // here.
    EXPECT_EQ(build_value_aad(0x0102, Bytes{0xAA}, 0x01, Bytes{0x05}).size(), 40u + 1 + 1);
    const Bytes aad = build_value_aad(0x0102, Bytes{0xAA}, 0x11, Bytes{0x05});
    Bytes expected(crypto::VALUE_AAD_PREFIX.begin(), crypto::VALUE_AAD_PREFIX.end());
    // After the prefix come the first argument as eight big-endian bytes, the item length, the
    // item, a byte 1, the selector 0x11 and the key ID bytes as passed.
    for (const std::uint8_t b : {0, 0, 0, 0, 0, 0, 1, 2, 1, 0xAA, 1, 0x11, 5})
        expected.push_back(b);
    EXPECT_EQ(aad, expected);
}

TEST(ValueEnvelope, VersionZeroPassThrough) {
    const ValueCodec plain = unprotected_value_codec(kPlain);
    // The bytes come back whole, with the leading zero still in place, because the contents of
    // version 0 belong to the caller.
    EXPECT_EQ(open_version0_value(plain, BudgetedValue{{0x00, 0xAB}, {}}), (Bytes{0x00, 0xAB}));
    EXPECT_EQ(open_version0_value(plain, BudgetedValue{{0x02}, {}}),
              std::unexpected(ValueError(ve::UnsupportedVersion{2})));
    // Version 1 is refused here although the normal decoder reads it, so the two entry points do
    // not overlap.
    EXPECT_EQ(open_version0_value(plain, BudgetedValue{{0x01, 0x00}, {}}),
              std::unexpected(ValueError(ve::UnsupportedVersion{1})));
    EXPECT_EQ(open_version0_value(plain, BudgetedValue{Bytes(67108865, 0), {}}),
              std::unexpected(ValueError(
                  ve::ResourceLimit{ValueLimitKind::EnvelopeBytes, 67108864, 67108865})));
}

TEST(ValueEnvelope, EncoderLimitsAndBudget) {
    // The budget is far below the codec's 64 MiB limit, which lets the reported limit show which
    // of the two refused.
    const auto budget = new_request_budget(1000);
    const ValueCodec codec = with_request_budget(unprotected_value_codec(kPlain), budget);
    // One byte over the payload limit. The error names 67108864 and not 1000, so the fixed limit
    // is checked before the budget.
    const Bytes too_long(67108865, 0);
    EXPECT_EQ(seal(codec, too_long),
              std::unexpected(ValueError(
                  ve::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes, 67108864, 67108865})));
    // The copy of a borrowed payload is charged to the client's budget.
    EXPECT_EQ(seal(codec, Bytes(1001, 0)), std::unexpected(ValueError(ve::ResourceLimit{
                                               ValueLimitKind::ExpandedPayloadBytes, 1000, 1001})));
    // Plain payload and envelope are held together while the envelope is written.
    EXPECT_EQ(seal(codec, Bytes(499, 0)).value().size(), 501u);
    // 499 and 501 add up to exactly 1000 and fit; 500 and 502 do not. The error gives the 502
    // bytes asked for last, not the sum.
    EXPECT_EQ(
        seal(codec, Bytes(500, 0)),
        std::unexpected(ValueError(ve::ResourceLimit{ValueLimitKind::EnvelopeBytes, 1000, 502})));
    // Successful and refused encodings alike have handed everything back by now.
    EXPECT_EQ(budget->reserved(), 0u);

    // A stored value without reservation is charged while it is decoded.
    auto decoded =
        decode_value_envelope(codec, 1, kEnvelopeItem, BudgetedValue{{0x01, 0x00, 7}, {}});
    ASSERT_TRUE(decoded.has_value());
    // All three stored bytes stay charged while the decoded value lives, although its payload is a
    // single byte.
    EXPECT_EQ(budget->reserved(), 3u);
    // Overwriting the result with an error destroys the decoded value, and its reservation goes
    // with it.
    decoded = std::unexpected(ValueError(ve::Authentication{}));
    EXPECT_EQ(budget->reserved(), 0u);
    // These zero bytes would read as version 0. The budget refusal appears instead, so the charge
    // is made before the version is read.
    EXPECT_EQ(
        open(codec, Bytes(1001, 0)),
        std::unexpected(ValueError(ve::ResourceLimit{ValueLimitKind::EnvelopeBytes, 1000, 1001})));
}

}  // namespace
}  // namespace quorvelin::core
