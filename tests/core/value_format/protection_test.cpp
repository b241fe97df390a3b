/*
 * Checks the functions that seal and open protected value bodies, in the Robust and Compact
 * profiles, along with the byte layout behind their key derivation. Local wrappers pick the
 * profile's function pair, so one loop body runs the same assertions on both. A body is sealed
 * under a key ID, namespace, item and AAD, then opened with the same inputs, or with one of them
 * changed to see it refused. The remaining tests pin the order of the length and key checks and
 * how a failing nonce source is reported.
 */
#include "quorvelin/core/value_format/protection.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "quorvelin/core/crypto/blake3.hpp"
#include "quorvelin/core/crypto/derivation_labels.hpp"

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ve = value_errors;

// Each pair is a key ID and the byte repeated through its 32-byte key. The fill must not be 0,
// since the keyring refuses all-zero material and the expectation here would fail.
ValueKeyring keyring_with(std::initializer_list<std::pair<std::uint64_t, std::uint8_t>> keys) {
    ValueKeyring keyring;
    for (const auto& [id, fill] : keys) {
        std::array<std::uint8_t, 32> material{};
        material.fill(fill);
        EXPECT_TRUE(keyring.insert(id, material).has_value());
    }
    return keyring;
}

const Bytes kProtectedItem{'i', 't', 'e', 'm'};
const Bytes kAad{'a', 'a', 'd'};
const Bytes kPayload{'h', 'e', 'l', 'l', 'o'};

enum class Profile { Robust, Compact };

// The empty last argument of the Robust call supplies no nonce source, and sealing still draws
// fresh nonces. Compact takes no such argument. The payload is passed by value because the sealing
// functions consume their buffer.
std::expected<Bytes, ValueError> seal(Profile p, const ValueKeyring& k, std::uint64_t id,
                                      NamespaceId ns, const Bytes& item, const Bytes& aad,
                                      Bytes payload) {
    return p == Profile::Robust ? seal_robust_body(&k, id, ns, item, aad, std::move(payload), {})
                                : seal_compact_body(&k, id, ns, item, aad, std::move(payload));
}

std::expected<Bytes, ValueError> open(Profile p, const ValueKeyring& k, std::uint64_t id,
                                      NamespaceId ns, const Bytes& item, const Bytes& aad,
                                      Bytes body) {
    return p == Profile::Robust ? open_robust_body(&k, id, ns, item, aad, std::move(body))
                                : open_compact_body(&k, id, ns, item, aad, std::move(body));
}

TEST(Protection, KeyInfoLayout) {
    std::array<std::uint8_t, 32> material{};
    material.fill(9);
    const auto info = derive_value_key_info(material, 0x0102, 0x0304, kProtectedItem);
    // 49 is the 32-byte derived root, two 8-byte integers and one length byte. The item follows,
    // so four item bytes give 53.
    ASSERT_EQ(info.size(), 49u + kProtectedItem.size());
    const auto root = crypto::blake3_derive_key(crypto::VALUE_ROOT_KEY_LABEL, material);
    Bytes expected(root.view().begin(), root.view().end());
    // Both integers are big-endian and 8 bytes wide: 0x0102 ends in 1, 2 and 0x0304 in 3, 4. The
    // next 4 is the item length. A change to this layout changes the derived keys, so bodies
    // already stored would no longer open.
    const Bytes tail{0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 3, 4, 4, 'i', 't', 'e', 'm'};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(Bytes(info.view().begin(), info.view().end()), expected);
}

TEST(Protection, RoundTripsAndOverheads) {
    const auto keyring = keyring_with({{3, 7}});
    for (const Profile p : {Profile::Robust, Profile::Compact}) {
        const std::size_t overhead = p == Profile::Robust ? ROBUST_OVERHEAD : COMPACT_OVERHEAD;
        // The empty payload shows that a body can consist of overhead alone and still open.
        for (const Bytes& payload : {Bytes{}, kPayload, Bytes(5000, 0x5A)}) {
            const auto body = seal(p, keyring, 3, 1, kProtectedItem, kAad, payload);
            ASSERT_TRUE(body.has_value());
            EXPECT_EQ(body->size(), payload.size() + overhead);
            EXPECT_EQ(open(p, keyring, 3, 1, kProtectedItem, kAad, *body), payload);
        }
    }
    // Robust draws a new nonce each time; Compact is deterministic.
    EXPECT_NE(seal(Profile::Robust, keyring, 3, 1, kProtectedItem, kAad, kPayload),
              seal(Profile::Robust, keyring, 3, 1, kProtectedItem, kAad, kPayload));
    EXPECT_EQ(seal(Profile::Compact, keyring, 3, 1, kProtectedItem, kAad, kPayload),
              seal(Profile::Compact, keyring, 3, 1, kProtectedItem, kAad, kPayload));
}

TEST(Protection, BodiesOpenOnlyInTheirPlace) {
    // Keys 3 and 4 share material; key 5 has other material.
    const auto keyring = keyring_with({{3, 7}, {4, 7}, {5, 8}});
    const auto other_material = keyring_with({{3, 8}});
    for (const Profile p : {Profile::Robust, Profile::Compact}) {
        const Bytes body = seal(p, keyring, 3, 1, kProtectedItem, kAad, kPayload).value();
        Bytes flipped = body;
        // With five payload bytes this hits index 16 of 33 for Robust, which is past the 12-byte
        // nonce, and index 10 of 21 for Compact.
        flipped[body.size() / 2] ^= 0x01;
        // Every row differs from the sealing call in one respect: namespace, item, AAD, key ID,
        // key material, or one flipped bit. Key 4 holds the same material as key 3, so that row
        // fails only because the ID itself is bound to the body.
        const struct {
            const ValueKeyring* keys;
            std::uint64_t id;
            NamespaceId ns;
            Bytes item;
            Bytes aad;
            Bytes body;
        } cases[] = {
            {&keyring, 3, 2, kProtectedItem, kAad, body},
            {&keyring, 3, 1, Bytes{'y'}, kAad, body},
            {&keyring, 3, 1, kProtectedItem, Bytes{'A'}, body},
            {&keyring, 4, 1, kProtectedItem, kAad, body},
            {&other_material, 3, 1, kProtectedItem, kAad, body},
            {&keyring, 3, 1, kProtectedItem, kAad, flipped},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(open(p, *c.keys, c.id, c.ns, c.item, c.aad, c.body),
                      std::unexpected(ValueError(ve::Authentication{})));
        }
        // A missing key is reported with its ID and not as an authentication failure, so a caller
        // can tell an absent key from a body that does not match.
        EXPECT_EQ(open(p, keyring, 9, 1, kProtectedItem, kAad, body),
                  std::unexpected(ValueError(ve::KeyUnavailable{9})));
        EXPECT_EQ(seal(p, keyring, 9, 1, kProtectedItem, kAad, kPayload),
                  std::unexpected(ValueError(ve::KeyUnavailable{9})));
    }
    // Length is checked before the keyring. 27 bytes is one short of the 12-byte nonce plus
    // 16-byte tag, so the body counts as truncated; at 28 the check passes and the null keyring
    // yields KeyUnavailable.
    EXPECT_EQ(open_robust_body(nullptr, 1, 1, kProtectedItem, kAad, Bytes(27)),
              std::unexpected(ValueError(ve::TruncatedProtectedBody{})));
    EXPECT_EQ(open_robust_body(nullptr, 1, 1, kProtectedItem, kAad, Bytes(28)),
              std::unexpected(ValueError(ve::KeyUnavailable{1})));
}

TEST(Protection, NonceSourceFailureIsEntropy) {
    const auto keyring = keyring_with({{1, 7}});
    // The source's own text must survive into the formatted error, behind the fixed prefix, and no
    // body may be returned.
    const NonceSource failing =
        [](std::span<std::uint8_t, 12>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no entropy"));
    };
    const auto sealed = seal_robust_body(&keyring, 1, 1, kProtectedItem, kAad, kPayload, failing);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(fmt_value_error(sealed.error()), "operating-system entropy failed: no entropy");
}

}  // namespace
}  // namespace quorvelin::core
