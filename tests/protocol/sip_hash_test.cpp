/*
 * Compares SipHash digests with known values for inputs of several lengths, in the 2-4 and 1-3
 * round variants. Each 2-4 digest is computed once from the whole input and again from a stream of
 * small writes, which must agree. Key generation is checked separately: fresh keys differ, while
 * the process key stays one object.
 */
#include "quorvelin/protocol/sip_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace quorvelin {
namespace {

using SipHasher24 = SipHasher<2, 4>;

std::array<std::uint8_t, 64> counting_bytes() {
    std::array<std::uint8_t, 64> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

// Inputs 00 01 02 ... of each length; SipHash-2-4 under the key 00 01 .. 0f from the
// algorithm's paper, SipHash-1-3 under the zero key.
TEST(SipHash, MatchesReferenceDigests) {
    const auto input = counting_bytes();
    // The key words are read little-endian, so bytes 00 to 07 become 0x0706050403020100.
    const SipHashKey paper_key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    const struct {
        std::size_t length;
        std::uint64_t sip24;
        std::uint64_t sip13;
    } cases[] = {
        {0, 0x726fdb47dd0e0e31ULL, 0},
        {1, 0x74f839c593dc67fdULL, 0x68a914128e01e473ULL},
        {7, 0xab0200f58b01d137ULL, 0x2f098ab0c751325aULL},
        {8, 0x93f5f5799a932462ULL, 0xead411e67ebe2eeaULL},
        {15, 0xa129ca6149be45e5ULL, 0xf30eb725bb91c9eaULL},
        {16, 0x3f2acc7f57c29bdbULL, 0x8972188433a5c5b7ULL},
        {63, 0x958a324ceb064572ULL, 0x385d3e39e5f37359ULL},
    };
    for (const auto& c : cases) {
        const std::span<const std::uint8_t> bytes(input.data(), c.length);
        EXPECT_EQ(SipHasher24(paper_key).write(bytes).finish(), c.sip24) << c.length;
        // The 1-3 digest is compared for nonzero lengths only.
        if (c.length != 0) {
            EXPECT_EQ(SipHasher13(SipHashKey{}).write(bytes).finish(), c.sip13) << c.length;
        }
        // Fed in pieces of every size, the digest is the same.
        for (std::size_t piece = 1; piece <= 9; ++piece) {
            SipHasher24 hasher(paper_key);
            for (std::size_t at = 0; at < c.length; at += piece) {
                hasher.write(bytes.subspan(at, std::min(piece, c.length - at)));
            }
            EXPECT_EQ(hasher.finish(), c.sip24) << c.length << " in pieces of " << piece;
        }
    }
    // Writing the integer must equal writing its little-endian bytes 00 to 07, hence the digest of
    // the length 8 row.
    EXPECT_EQ(SipHasher24(paper_key).write_u64(0x0706050403020100ULL).finish(),
              0x93f5f5799a932462ULL);
}

TEST(SipHash, KeysAreRandomAndTheProcessKeyIsFixed) {
    EXPECT_NE(random_sip_hash_key(), random_sip_hash_key());
    // Comparing addresses shows that both calls return the same object, not merely equal keys.
    EXPECT_EQ(&process_sip_hash_key(), &process_sip_hash_key());
    EXPECT_NE(process_sip_hash_key(), SipHashKey{});
}

}  // namespace
}  // namespace quorvelin
