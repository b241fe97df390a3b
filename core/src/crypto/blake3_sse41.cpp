// Four lanes of 128 bits: four chunks (or parents) at once, and single compressions with
// one state row per vector.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/blake3_internal.hpp"

#pragma GCC push_options
#pragma GCC target("sse4.1")
#include <immintrin.h>

#include "crypto/blake3_simd.hpp"

namespace quorvelin::core::crypto::blake3_detail {

namespace {

struct Sse41Ops : Words128 {
    static constexpr std::size_t LANES = 4;

    static V rot16(V x) {
        return _mm_shuffle_epi8(x,
                                _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
    }
    static V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
    static V rot8(V x) {
        return _mm_shuffle_epi8(x,
                                _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
    }
    static V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }
    // Four vectors of four words each (one per lane) become four vectors of one word
    // position across the lanes, and back.
    static void transpose(V* x) {
        const V ab01 = _mm_unpacklo_epi32(x[0], x[1]);
        const V ab23 = _mm_unpackhi_epi32(x[0], x[1]);
        const V cd01 = _mm_unpacklo_epi32(x[2], x[3]);
        const V cd23 = _mm_unpackhi_epi32(x[2], x[3]);
        x[0] = _mm_unpacklo_epi64(ab01, cd01);
        x[1] = _mm_unpackhi_epi64(ab01, cd01);
        x[2] = _mm_unpacklo_epi64(ab23, cd23);
        x[3] = _mm_unpackhi_epi64(ab23, cd23);
    }
    static void load_message(const std::uint8_t* const* inputs, std::size_t offset, V* m) {
        for (std::size_t q = 0; q < 4; ++q) {
            for (std::size_t lane = 0; lane < LANES; ++lane)
                m[4 * q + lane] =
                    _mm_loadu_si128(reinterpret_cast<const V*>(inputs[lane] + offset + 16 * q));
            transpose(m + 4 * q);
        }
    }
    static void store_cvs(V* h, std::uint8_t* out) {
        transpose(h);
        transpose(h + 4);
        for (std::size_t lane = 0; lane < LANES; ++lane) {
            _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * lane), h[lane]);
            _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * lane + 16), h[4 + lane]);
        }
    }
};

// Message words gathered per round from their scheduled positions.
struct GatheredMessage {
    std::uint32_t m[16];

    explicit GatheredMessage(const std::uint8_t block[64]) { std::memcpy(m, block, sizeof m); }

    template <std::size_t R>
    void round(__m128i& mx0, __m128i& my0, __m128i& mx1, __m128i& my1) const {
        constexpr auto& s = SCHEDULE[R];
        mx0 = gather<s[0], s[2], s[4], s[6]>();
        my0 = gather<s[1], s[3], s[5], s[7]>();
        mx1 = gather<s[8], s[10], s[12], s[14]>();
        my1 = gather<s[9], s[11], s[13], s[15]>();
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

void compress_xof_sse41(const std::uint32_t cv[8], const std::uint8_t block[64],
                        std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                        std::uint8_t out[64]) {
    compress_xof_rows<Sse41Ops, GatheredMessage>(cv, block, block_len, counter, flags, out);
}

}  // namespace quorvelin::core::crypto::blake3_detail

#pragma GCC pop_options
