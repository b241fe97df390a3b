/*
 * Checks the keyring, the codec builders and the budget that codecs reserve memory from. A keyring
 * maps nonzero IDs to nonzero keys and has at most one active ID; a builder combines it with
 * compression options and a profile into a codec. Several inputs are wrong in two ways at once, so
 * the error returned reveals which check runs first. The budget test relies on reservations being
 * released when they go out of scope.
 */
#include "quorvelin/core/value_format/value_codec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace quorvelin::core {
namespace {

namespace ve = value_errors;

// A fill of 0 produces the all-zero key, which the tests use as the invalid one.
std::array<std::uint8_t, 32> material(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return bytes;
}

// The fields are algorithm, minimum size, minimum saving and level. Level 0 is refused, so a
// builder that returns another error for these options stopped before it looked at the level.
const ValueCompressionOptions kZstdLevel0{ValueCompression::Zstd, 0, 0, 0};

TEST(ValueKeyring, InsertAndSelect) {
    ValueKeyring keyring;
    EXPECT_TRUE(keyring.insert(5, material(1)).has_value());
    // Inserting the same pair again succeeds and adds no entry, so loading a key twice is
    // harmless.
    EXPECT_TRUE(keyring.insert(5, material(1)).has_value());
    EXPECT_EQ(keyring.size(), 1u);
    auto changed = material(1);
    // Only the last byte differs, so the comparison has to cover the whole key. The refused insert
    // must leave the old material in place, as bodies sealed under ID 5 depend on it.
    changed[31] = 2;
    EXPECT_EQ(keyring.insert(5, changed), std::unexpected(ValueError(ve::ValueKeyIdRebound{5})));
    EXPECT_EQ(keyring.find(5)->view()[31], 1);

    EXPECT_EQ(keyring.insert(0, material(1)),
              std::unexpected(ValueError(ve::InvalidValueKeyId{0})));
    EXPECT_EQ(keyring.insert(6, material(0)), std::unexpected(ValueError(ve::InvalidValueKey{})));

    // Selecting an absent ID fails and leaves the keyring without an active key.
    EXPECT_EQ(select_active_value_key(keyring, 9),
              std::unexpected(ValueError(ve::KeyUnavailable{9})));
    EXPECT_FALSE(keyring.active_key_id().has_value());
    EXPECT_TRUE(select_active_value_key(keyring, 5).has_value());
    // ID 0 is invalid rather than unavailable. A failed selection, here with 0 and then with 9,
    // keeps 5 active; passing nullopt is the way to clear it.
    EXPECT_EQ(select_active_value_key(keyring, 0),
              std::unexpected(ValueError(ve::InvalidValueKeyId{0})));
    EXPECT_EQ(keyring.active_key_id(), 5u);
    EXPECT_EQ(select_active_value_key(keyring, 9),
              std::unexpected(ValueError(ve::KeyUnavailable{9})));
    EXPECT_EQ(keyring.active_key_id(), 5u);
    EXPECT_TRUE(select_active_value_key(keyring, std::nullopt).has_value());
    EXPECT_FALSE(keyring.active_key_id().has_value());
}

TEST(ValueCodec, BuildersCheckInTheirOrder) {
    EXPECT_EQ(
        build_value_codec(ValueKeyring{}, kZstdLevel0, ProtectionProfile::Unprotected).error(),
        ValueError(ve::InvalidCompressionLevel{0}));
    // The root-key builder checks the profile first, then the key, then the level. All three calls
    // carry the bad level 0, and it is reported only once profile and key are good.
    EXPECT_EQ(build_root_key_value_codec(material(1), kZstdLevel0, ProtectionProfile::Unprotected)
                  .error(),
              ValueError(ve::InvalidEncryptionConfiguration{}));
    EXPECT_EQ(
        build_root_key_value_codec(material(0), kZstdLevel0, ProtectionProfile::Robust).error(),
        ValueError(ve::InvalidValueKey{}));
    EXPECT_EQ(
        build_root_key_value_codec(material(1), kZstdLevel0, ProtectionProfile::Robust).error(),
        ValueError(ve::InvalidCompressionLevel{0}));
    // 22 is Zstandard's highest level, so 23 is the first value above the range.
    const ValueCompressionOptions level23{ValueCompression::Zstd, 0, 0, 23};
    EXPECT_EQ(build_value_codec(ValueKeyring{}, level23, ProtectionProfile::Compact).error(),
              ValueError(ve::InvalidCompressionLevel{23}));
    // A level is not looked at without compression.
    const ValueCompressionOptions off{ValueCompression::Uncompressed, 0, 0, 23};
    // An empty keyring is no obstacle to building, even for a protected profile; a missing key
    // shows up later, when one is looked up.
    EXPECT_TRUE(build_value_codec(ValueKeyring{}, off, ProtectionProfile::Compact).has_value());

    const auto robust = build_root_key_value_codec(material(3), off, ProtectionProfile::Robust);
    ASSERT_TRUE(robust.has_value());
    EXPECT_EQ(robust->profile(), ProtectionProfile::Robust);
    EXPECT_EQ(robust->accepted_profiles(), ACCEPT_ROBUST);
    // The root key is filed under ID 1 and made active, so ID 1 resolves and ID 2 does not.
    EXPECT_EQ(robust->keyring()->active_key_id(), 1u);
    EXPECT_EQ(lookup_value_key(*robust, 1).value()->view()[0], 3);
    EXPECT_EQ(lookup_value_key(*robust, 2), std::unexpected(ValueError(ve::KeyUnavailable{2})));

    const auto compact = build_root_key_value_codec(material(3), off, ProtectionProfile::Compact);
    EXPECT_EQ(compact->accepted_profiles(), ACCEPT_COMPACT);

    const ValueCodec plain = unprotected_value_codec(off);
    EXPECT_EQ(plain.accepted_profiles(), ACCEPT_UNPROTECTED);
    EXPECT_EQ(lookup_value_key(plain, 1), std::unexpected(ValueError(ve::KeyUnavailable{1})));
}

TEST(ValueCodec, ReservationsGoToTheAttachedBudgetOrTheOwnOne) {
    ValueCodec codec = unprotected_value_codec({});
    // Without an attached budget the codec creates one of 64 MiB, once.
    const auto own = codec.budget();
    EXPECT_EQ(own->limit(), DEFAULT_CODEC_BUDGET_BYTES);
    EXPECT_EQ(codec.budget(), own);
    {
        // A reservation of exactly the limit is granted. The inner scope ends it, so the budget is
        // empty again before the next request.
        const auto at_cap = reserve_value_budget(codec, 67108864, ValueLimitKind::EnvelopeBytes);
        ASSERT_TRUE(at_cap.has_value());
        EXPECT_EQ(own->reserved(), 67108864u);
    }
    // The requested kind is copied into the error, followed by the limit and the size asked for.
    // One byte over the limit is refused even with nothing reserved.
    EXPECT_EQ(reserve_value_budget(codec, 67108865, ValueLimitKind::StructuredValue),
              std::unexpected(ValueError(
                  ve::ResourceLimit{ValueLimitKind::StructuredValue, 67108864, 67108865})));

    const auto client_budget = new_request_budget(30);
    codec = with_request_budget(std::move(codec), client_budget);
    EXPECT_EQ(codec.budget(), client_budget);
    // This must stay alive through the next request, since its 20 bytes are what leave too little
    // room.
    const auto held = reserve_value_budget(codec, 20, ValueLimitKind::EnvelopeBytes);
    ASSERT_TRUE(held.has_value());
    // 10 bytes left: the refusal names the budget's whole limit and the size asked for.
    EXPECT_EQ(reserve_value_budget(codec, 20, ValueLimitKind::ExpandedPayloadBytes),
              std::unexpected(
                  ValueError(ve::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes, 30, 20})));
    // A refused request charges nothing, so only the first 20 bytes count.
    EXPECT_EQ(client_budget->reserved(), 20u);
}

}  // namespace
}  // namespace quorvelin::core
