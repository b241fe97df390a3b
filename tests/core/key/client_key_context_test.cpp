/*
 * Checks how client options become a key context: which protection profile its codec uses, which
 * profiles it will open, and which error wins when several options are wrong. Each ContextCase is
 * turned into options by options_for, built by build_client_key_context and compared with the
 * outcome stored in the same row. A second test seals a value with one context and opens it with
 * others, to show what the accepted-profile mask means in practice. Contexts are built anew for
 * each use, so they agree only because the same inputs give the same keys.
 */
#include "quorvelin/core/key/client_key_context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvelin::core {
namespace {

std::array<std::uint8_t, 32> filled(std::uint8_t byte) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(byte);
    return bytes;
}

ValueKeyring keyring_with_active_key() {
    ValueKeyring keyring;
    EXPECT_TRUE(keyring.insert(7, filled(9)).has_value());
    EXPECT_TRUE(keyring.select_active(7).has_value());
    return keyring;
}

// The last field is the compression level, the number that bad_level puts in the error. Zstd
// levels run from 1 to 22 here, so 1 is accepted while 0 and 23 lie just outside.
const ValueCompressionOptions kZstd1{ValueCompression::Zstd, 0, 0, 1};
const ValueCompressionOptions kZstd0{ValueCompression::Zstd, 0, 0, 0};
const ValueCompressionOptions kZstd23{ValueCompression::Zstd, 0, 0, 23};

// One row of inputs and its expected outcome. The defaults describe a plain Robust client that
// ends up Unprotected, so a row names only what differs. Designated initializers must follow the
// order of the fields, so moving a field means reordering the rows that use it. A row that
// succeeds has to set mask, since no codec here has mask 0; a row with an error leaves it unread.
struct ContextCase {
    std::string name{};
    // Absent and 0 are different cases: with the Robust profile, no root key falls back to
    // Unprotected, while a root key filled with 0 is an error.
    std::optional<std::uint8_t> root_key_fill{};  // absent: no client keys
    bool keyring = false;
    bool explicit_profile = false;
    ProtectionProfile profile = ProtectionProfile::Robust;
    KeyType key_type = KeyType::Bytes;
    KeySpec key_spec = KeySpec::NamespaceHash;
    ValueCompressionOptions compression = kZstd1;
    // Success: the profile and accepted-profile mask of the codec; failure: the error text.
    ProtectionProfile built_profile = ProtectionProfile::Unprotected;
    std::uint8_t mask = 0;
    std::optional<ClientError> error{};
};

ValueProtectionOptions options_for(const ContextCase& c) {
    ValueProtectionOptions options;
    options.compression = c.compression;
    if (c.keyring) {
        options.keyring = keyring_with_active_key();
    }
    // Tells a profile the caller asked for from the default one. Without client keys, an explicit
    // Robust is refused, while a default Robust quietly becomes Unprotected.
    options.encryption_profile_explicit = c.explicit_profile;
    if (c.root_key_fill) {
        options.client_keys = derive_client_keys(filled(*c.root_key_fill));
    }
    options.profile = c.profile;
    options.key_type = c.key_type;
    options.key_spec = c.key_spec;
    return options;
}

using P = ProtectionProfile;

ClientError bad_level(std::int32_t level) {
    return client_error_from_value_error(value_errors::InvalidCompressionLevel{level});
}

const ClientError kZeroRootKey =
    configuration_error("client_root_key", "must not be all zero when value protection is enabled");

TEST(ClientKeyContext, ModesProfilesAndRefusals) {
    // The mask has one bit for each profile: 1 for Unprotected, 2 for Robust and 4 for Compact. A
    // root key alone opens just its own protected profile, while a keyring opens both, hence 2 + 4
    // = 6. An Unprotected client gets 1 even when it was given a keyring.
    const ContextCase cases[] = {
        {.name = "no keys, default profile: unprotected fallback", .mask = 1},
        {.name = "no keys, keyring dropped by the fallback", .keyring = true, .mask = 1},
        {.name = "no keys, explicit protected profile",
         .explicit_profile = true,
         .error =
             configuration_error("encryption", "an encryption profile requires client_root_key")},
        {.name = "no keys, explicit but unprotected",
         .explicit_profile = true,
         .profile = P::Unprotected,
         .mask = 1},
        {.name = "root key, robust", .root_key_fill = 3, .built_profile = P::Robust, .mask = 2},
        {.name = "root key, compact",
         .root_key_fill = 3,
         .profile = P::Compact,
         .built_profile = P::Compact,
         .mask = 4},
        {.name = "zero root key, robust", .root_key_fill = 0, .error = kZeroRootKey},
        {.name = "zero root key, compact",
         .root_key_fill = 0,
         .profile = P::Compact,
         .error = kZeroRootKey},
        {.name = "zero root key, unprotected",
         .root_key_fill = 0,
         .profile = P::Unprotected,
         .mask = 1},
        {.name = "byte key spec with a text key wins over every other fault",
         .root_key_fill = 0,
         .key_type = KeyType::Text,
         .key_spec = KeySpec::ByteKeyOrHash,
         .compression = kZstd0,
         .error = client_error_from_key_error(
             key_errors::InvalidFormatForKeyType{KeySpec::ByteKeyOrHash, KeyType::Text})},
        {.name = "unprotected with zstd level 0",
         .root_key_fill = 3,
         .profile = P::Unprotected,
         .compression = kZstd0,
         .error = bad_level(0)},
        {.name = "unprotected with zstd level 23",
         .root_key_fill = 3,
         .profile = P::Unprotected,
         .compression = kZstd23,
         .error = bad_level(23)},
        {.name = "keyring, robust opens both protected profiles",
         .root_key_fill = 3,
         .keyring = true,
         .built_profile = P::Robust,
         .mask = 6},
        {.name = "keyring, compact opens both protected profiles",
         .root_key_fill = 3,
         .keyring = true,
         .profile = P::Compact,
         .built_profile = P::Compact,
         .mask = 6},
        {.name = "keyring does not look at a zero root key",
         .root_key_fill = 0,
         .keyring = true,
         .built_profile = P::Robust,
         .mask = 6},
        {.name = "keyring, unprotected ignores the value keys",
         .root_key_fill = 3,
         .keyring = true,
         .profile = P::Unprotected,
         .mask = 1},
        {.name = "keyring, protected: the codec builder reports the level",
         .root_key_fill = 3,
         .keyring = true,
         .compression = kZstd0,
         .error = bad_level(0)},
    };
    for (const ContextCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new budget for each case, so that the use count below reflects this build alone. A
        // failed build must leave this variable as the single owner.
        auto budget = new_request_budget(1000);
        auto context = build_client_key_context(options_for(c), budget);
        if (c.error) {
            ASSERT_FALSE(context);
            EXPECT_EQ(context.error(), *c.error) << fmt_client_error(context.error());
            EXPECT_EQ(budget.use_count(), 1);  // the context's reference went with it
            continue;
        }
        ASSERT_TRUE(context) << fmt_client_error(context.error());
        const ValueCodec& codec = (*context)->codec;
        EXPECT_EQ(codec.profile(), c.built_profile);
        EXPECT_EQ(codec.accepted_profiles(), c.mask);
        // The codec has a keyring whenever the result is protected, also in rows with a root key
        // and no keyring option. For an Unprotected result it is null, even if the options held
        // one.
        EXPECT_EQ(codec.keyring() != nullptr, c.built_profile != P::Unprotected);
        // Every value reservation goes to the client's budget.
        EXPECT_EQ(codec.attached_budget(), budget);
        EXPECT_EQ(codec.budget(), budget);
        EXPECT_EQ((*context)->key_type, c.key_type);
        EXPECT_EQ((*context)->key_spec, c.key_spec);
        // A client without a root key is expected to carry the item ID key derived from a root
        // filled with 0, so item IDs can be computed in that case too.
        const std::uint8_t root = c.root_key_fill.value_or(0);
        EXPECT_EQ((*context)->client_keys.item_id_root_key,
                  derive_client_keys(filled(root)).item_id_root_key);
    }
}

// The accepted-profile mask at work: a keyring client opens values of the other protected
// profile sealed under the same value keys; a root-key client opens only its own profile.
TEST(ClientKeyContext, KeyringClientsOpenBothProtectedProfiles) {
    // Each call derives everything again from root fill 3 and, if asked for, the same keyring
    // entry. That is why a value sealed by one context can be opened by another.
    auto context = [](bool keyring, ProtectionProfile profile) {
        ContextCase c{.root_key_fill = 3, .keyring = keyring, .profile = profile};
        auto built = build_client_key_context(options_for(c), new_request_budget(1 << 20));
        EXPECT_TRUE(built) << fmt_client_error(built.error());
        return *built;
    };
    // A CBOR array of two items, the integer 1 and the text "x". Comparing with these bytes after
    // opening shows that the content survived unchanged.
    const std::vector<std::uint8_t> cbor{0x82, 0x01, 0x61, 'x'};
    const ItemId id = item_id_from_bytes(std::vector<std::uint8_t>{'i'}).value();
    auto sealed = client_seal_structured_cbor(context(true, P::Compact)->codec, 5, id, cbor);
    ASSERT_TRUE(sealed);

    auto opened = client_open_structured_value(context(true, P::Robust)->codec, 5, id, *sealed);
    ASSERT_TRUE(opened) << fmt_client_error(opened.error());
    EXPECT_EQ(client_structured_value_to_cbor(context(true, P::Robust)->codec, *opened), cbor);

    // Without a keyring the mask is 2, which lacks the bit 4 of the Compact value, so the open
    // fails on the profile.
    auto refused = client_open_structured_value(context(false, P::Robust)->codec, 5, id, *sealed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt_client_error(refused.error()),
              "value transformation failed: value protection profile mismatch: expected Robust, "
              "got Compact");
}

}  // namespace
}  // namespace quorvelin::core
