/*
 * Pins how a canonical key becomes an item ID of at most 32 bytes. The root key yields separate
 * keys for item IDs and values, and the key spec then decides whether the ID is the key itself or
 * a BLAKE3 digest, and whether the namespace and the item ID key take part in it. The expected
 * digests are mostly rebuilt in the tests from the hash primitives, with two fixed results beside
 * them. The later tests cover the 32-byte boundary, where raw IDs give way to hashes, and the
 * refusals.
 */
#include "quorvelin/core/key/item_id.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/core_test_support.hpp"
#include "quorvelin/core/crypto/blake3.hpp"
#include "quorvelin/core/crypto/derivation_labels.hpp"
#include "quorvelin/core/key/canonical_key.hpp"
#include "quorvelin/core/key/client_keys.hpp"

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ke = key_errors;

constexpr std::array<std::uint8_t, 32> kZeroRoot{};

Bytes id_bytes(const ItemId& id) {
    return Bytes(id.bytes().begin(), id.bytes().end());
}

using test::hex;

// Takes the canonical encoding, head included, not the bare application key. The ID or the error
// comes back as it is, so the refusal tests can compare it.
std::expected<ItemId, ClientError> for_key(const ClientKeys& keys, KeySpec spec, NamespaceId ns,
                                           const Bytes& canonical) {
    return item_id_for_canonical_key(keys, spec, ns, canonical);
}

TEST(ClientKeys, DerivedWithTheLabelsFromTheRootKey) {
    // The bytes 1 to 32 all differ, so a derivation that reordered or dropped some of them would
    // not match.
    std::array<std::uint8_t, 32> root{};
    for (std::size_t i = 0; i < root.size(); ++i)
        root[i] = static_cast<std::uint8_t>(i + 1);
    const ClientKeys keys = derive_client_keys(root);
    EXPECT_EQ(keys.client_root_key.view()[0], 1);
    // The two derived keys differ only in the label, which keeps item ID hashing apart from the
    // value keys.
    EXPECT_EQ(keys.item_id_root_key, crypto::blake3_derive_key(crypto::ITEM_ID_ROOT_LABEL, root));
    EXPECT_EQ(keys.value_root_key, crypto::blake3_derive_key(crypto::VALUE_ROOT_KEY_LABEL, root));
    EXPECT_NE(keys.item_id_root_key, keys.value_root_key);
    // Another client with the same root derives the same keys.
    EXPECT_EQ(derive_client_keys(root).item_id_root_key, keys.item_id_root_key);
}

// Stored data depends on these bytes: they pin the labels, the input order and the
// big-endian namespace ID for a client without root key.
TEST(ItemId, FixedVectorsForTheAllZeroRoot) {
    const ClientKeys keys = derive_client_keys(kZeroRoot);
    const Bytes key{0x63, 'a', 'b', 'c'};
    // The test after this one computes its digests with the same label constants as the code, so a
    // changed label would go unnoticed there. These fixed results would no longer match.
    const auto ns_hash = for_key(keys, KeySpec::NamespaceHash, 7, key);
    const auto plain_hash = for_key(keys, KeySpec::Hash, 7, key);
    ASSERT_TRUE(ns_hash.has_value());
    ASSERT_TRUE(plain_hash.has_value());
    EXPECT_EQ(id_bytes(*ns_hash),
              hex("4f251589a32c859ea0ea5400d295a49e395dd94f05a12c44e831871a1ce0a060"));
    EXPECT_EQ(id_bytes(*plain_hash),
              hex("9fef09c51e7b3dcee7a342423cf470dcfa3f687657f4f2315e8356bddc92a603"));
}

TEST(ItemId, HashInputsFollowTheKeySpec) {
    const ClientKeys keys = derive_client_keys(kZeroRoot);
    const Bytes key{0x63, 'a', 'b', 'c'};
    // The namespace ID is hashed as eight big-endian bytes. As its width is fixed, the key that
    // follows needs no separator.
    const std::array<std::uint8_t, 8> ns7{0, 0, 0, 0, 0, 0, 0, 7};

    // NamespaceHash hashes label, namespace and canonical key in this order under the item ID key.
    // The three updates count as one joined message, so swapping them would change the ID.
    auto expected_ns = crypto::Blake3Hasher::keyed(keys.item_id_root_key.view());
    expected_ns.update(crypto::ITEM_ID_NAMESPACE_HASH_LABEL);
    expected_ns.update(ns7);
    expected_ns.update(key);
    Bytes ns_digest(32);
    expected_ns.finalize(ns_digest);
    EXPECT_EQ(id_bytes(*for_key(keys, KeySpec::NamespaceHash, 7, key)), ns_digest);

    // Hash uses the same key and the same namespace bytes but no label, which is why the two specs
    // give different IDs for one key.
    Bytes hash_input(ns7.begin(), ns7.end());
    hash_input.insert(hash_input.end(), key.begin(), key.end());
    const auto hash_digest = crypto::blake3_keyed_hash(keys.item_id_root_key.view(), hash_input);
    EXPECT_EQ(id_bytes(*for_key(keys, KeySpec::Hash, 7, key)),
              Bytes(hash_digest.begin(), hash_digest.end()));

    // Both change with the namespace, and differ from each other.
    EXPECT_NE(*for_key(keys, KeySpec::NamespaceHash, 8, key),
              *for_key(keys, KeySpec::NamespaceHash, 7, key));
    EXPECT_NE(*for_key(keys, KeySpec::Hash, 8, key), *for_key(keys, KeySpec::Hash, 7, key));
    EXPECT_NE(*for_key(keys, KeySpec::Hash, 7, key),
              *for_key(keys, KeySpec::NamespaceHash, 7, key));

    // Another root key gives other item IDs.
    std::array<std::uint8_t, 32> other_root{};
    other_root[0] = 1;
    EXPECT_NE(*for_key(derive_client_keys(other_root), KeySpec::Hash, 7, key),
              *for_key(keys, KeySpec::Hash, 7, key));
}

TEST(ItemId, PublicKeyOrHash) {
    const ClientKeys keys = derive_client_keys(kZeroRoot);
    EXPECT_EQ(id_bytes(*for_key(keys, KeySpec::PublicKeyOrHash, 1, Bytes{0x01})), Bytes{0x01});

    // The limit applies to the whole encoding: 2 head bytes and 30 content bytes make 32, so the
    // encoding itself, head included, is the ID.
    Bytes key32{0x58, 30};
    key32.resize(32, 0x11);
    EXPECT_EQ(id_bytes(*for_key(keys, KeySpec::PublicKeyOrHash, 1, key32)), key32);
    // Independent of the namespace.
    EXPECT_EQ(*for_key(keys, KeySpec::PublicKeyOrHash, 9, key32),
              *for_key(keys, KeySpec::PublicKeyOrHash, 1, key32));

    // One content byte more gives 2 + 31 = 33, and the ID becomes a hash. It is an unkeyed hash
    // over label and encoding, so neither the root key nor the namespace affects it.
    Bytes key33{0x58, 31};
    key33.resize(33, 0x11);
    Bytes input(crypto::ITEM_ID_PUBLIC_KEY_OR_HASH_LABEL.begin(),
                crypto::ITEM_ID_PUBLIC_KEY_OR_HASH_LABEL.end());
    input.insert(input.end(), key33.begin(), key33.end());
    const auto digest = crypto::blake3_hash(input);
    EXPECT_EQ(id_bytes(*for_key(keys, KeySpec::PublicKeyOrHash, 1, key33)),
              Bytes(digest.begin(), digest.end()));
}

TEST(ItemId, ByteKeyOrHash) {
    const ClientKeys keys = derive_client_keys(kZeroRoot);
    const Bytes content32(32, 0x22);
    // Here the limit applies to the content without its head: the encoding has 34 bytes, yet the
    // 32 content bytes are the ID. An empty byte key likewise gives an empty ID.
    Bytes key32{0x58, 32};
    key32.insert(key32.end(), content32.begin(), content32.end());
    EXPECT_EQ(id_bytes(*for_key(keys, KeySpec::ByteKeyOrHash, 5, key32)), content32);
    EXPECT_EQ(for_key(keys, KeySpec::ByteKeyOrHash, 5, Bytes{0x40})->size(), 0u);

    const Bytes content33(33, 0x22);
    Bytes key33{0x58, 33};
    key33.insert(key33.end(), content33.begin(), content33.end());
    // Past 32 content bytes, the ID is a keyed hash of the namespace ID, here 5, and the content.
    // The CBOR head is left out of the input.
    Bytes input{0, 0, 0, 0, 0, 0, 0, 5};
    input.insert(input.end(), content33.begin(), content33.end());
    const auto digest = crypto::blake3_keyed_hash(keys.item_id_root_key.view(), input);
    EXPECT_EQ(id_bytes(*for_key(keys, KeySpec::ByteKeyOrHash, 5, key33)),
              Bytes(digest.begin(), digest.end()));

    const auto text = for_key(keys, KeySpec::ByteKeyOrHash, 5, Bytes{0x61, 'a'});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(
        fmt_client_error(text.error()),
        "key transformation failed: key format ByteKeyOrHash requires key type bytes, got Text");
    // At this level the key type is passed in by the caller, and a refusal is a plain KeyError.
    // The call through for_key above wraps the same fault in a ClientError.
    EXPECT_EQ(derive_item_id(keys, 5, KeySpec::ByteKeyOrHash, Bytes{0x01}, KeyType::Integer),
              std::unexpected(
                  KeyError(ke::InvalidFormatForKeyType{KeySpec::ByteKeyOrHash, KeyType::Integer})));
}

TEST(ItemId, RefusalsAndLimits) {
    const ClientKeys keys = derive_client_keys(kZeroRoot);
    // Namespace 0 is refused for every spec, even for PublicKeyOrHash, whose IDs do not depend on
    // it. The key 0x01 is an integer, which ByteKeyOrHash would refuse as well, so the namespace
    // check comes first.
    for (const KeySpec spec : {KeySpec::NamespaceHash, KeySpec::PublicKeyOrHash,
                               KeySpec::ByteKeyOrHash, KeySpec::Hash}) {
        const auto id = for_key(keys, spec, 0, Bytes{0x01});
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(
            fmt_client_error(id.error()),
            "key transformation failed: namespace ID must be a positive server-assigned identity");
    }
    // The key is validated even where it would only be hashed. Otherwise 23 written as 0x17 and as
    // 0x18 0x17 would get two item IDs.
    EXPECT_EQ(for_key(keys, KeySpec::Hash, 1, Bytes{0x18, 0x17}),
              std::unexpected(client_error_from_key_error(ke::NonCanonical{})));
    const Bytes oversized(MAX_CANONICAL_KEY_BYTES + 1, 0xC0);
    EXPECT_EQ(for_key(keys, KeySpec::Hash, 1, oversized),
              std::unexpected(client_error_from_key_error(ke::TooLarge{1048577, 1048576})));

    const Bytes raw32(32, 7);
    const auto id = item_id_from_bytes(raw32);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id_bytes(*id), raw32);
    EXPECT_EQ(item_id_to_protocol(*id).size(), 32u);
    // Zero bytes is a valid length for an ID, so code must not take an empty one for a failure.
    // The upper end is 32, and 33 is refused.
    EXPECT_EQ(item_id_from_bytes({})->size(), 0u);
    const auto too_long = item_id_from_bytes(Bytes(33, 7));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(fmt_client_error(too_long.error()),
              "invalid item_id: must contain at most 32 bytes, got 33");
}

}  // namespace
}  // namespace quorvelin::core
