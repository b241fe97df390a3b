// Four lanes of 128 bits: four chunks (or parents) at once, and single compressions with
// one state row per vector.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/blake3_internal.hpp"

#pragma GCC push_options
#pragma GCC target("sse4.1")
#include <immintrin.h>

#include "crypto/blake3_lane_ops.hpp"

namespace quorvelin::core::crypto::blake3_detail {

namespace {

// Message words gathered per round from their scheduled positions.
struct GatheredMessage {
    std::uint32_t m[16];

    // Copying the bytes works for a block at any alignment, and on x86 it yields the little-endian
    // words that the algorithm expects without a swap.
    explicit GatheredMessage(const std::uint8_t block[64]) { std::memcpy(m, block, sizeof m); }

    template <std::size_t R>
    void round(__m128i& mx0, __m128i& my0, __m128i& mx1, __m128i& my1) const {
        constexpr auto& s = SCHEDULE[R];
        // Lane i serves column i: the even schedule entries feed the first half of the quarter
        // round, the odd ones the second.
        mx0 = gather<s[0], s[2], s[4], s[6]>();
        my0 = gather<s[1], s[3], s[5], s[7]>();
        // rows_round leaves row 1 in place, so lane i must serve the diagonal through word 4 + i.
        // Word 4 lies on the diagonal (3, 4, 9, 14), which the schedule lists last, so s[14] and
        // s[15] go to lane 0 and the other pairs move up one lane.
        mx1 = gather<s[14], s[8], s[10], s[12]>();
        my1 = gather<s[15], s[9], s[11], s[13]>();
    }

    template <std::size_t A, std::size_t B, std::size_t C, std::size_t D>
    __m128i gather() const {
        return Sse41Ops::set4(m[A], m[B], m[C], m[D]);
    }
};

}  // namespace

void hash4_sse41(const LaneJob& job, std::uint8_t* out) {
    hash_lanes<Sse41Ops>(job, out);
}

void compress_in_place_sse41(std::uint32_t cv[8], const std::uint8_t block[64],
                             std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
    compress_in_place_rows<Sse41Ops, GatheredMessage>(cv, block, block_len, counter, flags);
}

// cv is read again after the rounds, to form the upper 32 bytes of out.
void compress_xof_sse41(const std::uint32_t cv[8], const std::uint8_t block[64],
                        std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                        std::uint8_t out[64]) {
    compress_xof_rows<Sse41Ops, GatheredMessage>(cv, block, block_len, counter, flags, out);
}

}  // namespace quorvelin::core::crypto::blake3_detail

#pragma GCC pop_options
