// Sixteen lanes of 512 bits: sixteen chunks (or parents) at once; eight and four lanes in
// 256- and 128-bit vectors for what is left; all with the native rotations. Single
// compressions run in general-purpose registers (the portable compressor).
#include <cstddef>
#include <cstdint>

#include "crypto/blake3_internal.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl")
#include <immintrin.h>

#include "crypto/blake3_lane_ops.hpp"

namespace quorvelin::core::crypto::blake3_detail {

namespace {

struct Avx512Ops {
    using V = __m512i;
    static constexpr std::size_t LANES = 16;

    static V add(V a, V b) { return _mm512_add_epi32(a, b); }
    static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
    static V set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    static V rot16(V x) { return _mm512_ror_epi32(x, 16); }
    static V rot12(V x) { return _mm512_ror_epi32(x, 12); }
    static V rot8(V x) { return _mm512_ror_epi32(x, 8); }
    static V rot7(V x) { return _mm512_ror_epi32(x, 7); }
    static V load_words(const std::uint32_t* p) { return _mm512_loadu_si512(p); }

    // A 4x4 word transpose inside each 128-bit quarter of each group of four vectors.
    static void transpose_in_quarters(const V* x, V* t, std::size_t groups) {
        for (std::size_t g = 0; g < groups; ++g) {
            const V ab_lo = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
            const V ab_hi = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
            const V cd_lo = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
            const V cd_hi = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
            t[4 * g] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
            t[4 * g + 1] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
            t[4 * g + 2] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
            t[4 * g + 3] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
        }
    }
    // Sixteen vectors of sixteen words each (one per lane) become sixteen vectors of one
    // word position across the lanes: 4x4 word transposes inside each 128-bit quarter,
    // then a 4x4 transpose of the quarters.
    static void transpose(V* x) {
        V t[16];
        transpose_in_quarters(x, t, 4);
        // Quarter q of t[4g + k] now holds word 4q + k of rows 4g .. 4g + 3.
        for (std::size_t k = 0; k < 4; ++k) {
            const V u0 = _mm512_shuffle_i32x4(t[k], t[4 + k], 0x44);
            const V u1 = _mm512_shuffle_i32x4(t[k], t[4 + k], 0xEE);
            const V u2 = _mm512_shuffle_i32x4(t[8 + k], t[12 + k], 0x44);
            const V u3 = _mm512_shuffle_i32x4(t[8 + k], t[12 + k], 0xEE);
            x[k] = _mm512_shuffle_i32x4(u0, u2, 0x88);
            x[4 + k] = _mm512_shuffle_i32x4(u0, u2, 0xDD);
            x[8 + k] = _mm512_shuffle_i32x4(u1, u3, 0x88);
            x[12 + k] = _mm512_shuffle_i32x4(u1, u3, 0xDD);
        }
    }
    // Half a block (eight words) of sixteen lanes becomes eight vectors of one word
    // position each. Lanes 4 apart share a vector from the load on, which leaves a 4x4 word
    // transpose inside each 128-bit quarter and one quarter shuffle per output.
    static void load_half(const std::uint8_t* const* inputs, std::size_t offset, V* m) {
        V x[8];
        for (std::size_t j = 0; j < 8; ++j) {
            const std::size_t lane = j < 4 ? j : j + 4;
            const __m256i low =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[lane] + offset));
            const __m256i high =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[lane + 4] + offset));
            x[j] = _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
        }
        // Quarter q of t[4g + k] holds word k (q even) or k + 4 (q odd) of four lanes.
        V t[8];
        transpose_in_quarters(x, t, 2);
        for (std::size_t k = 0; k < 4; ++k) {
            m[k] = _mm512_shuffle_i64x2(t[k], t[4 + k], 0x88);
            m[4 + k] = _mm512_shuffle_i64x2(t[k], t[4 + k], 0xDD);
        }
    }
    static void load_message(const std::uint8_t* const* inputs, std::size_t offset, V* m) {
        // Each lane's stream is a single chunk, too short for the hardware prefetcher.
        for (std::size_t lane = 0; lane < LANES; ++lane)
            _mm_prefetch(reinterpret_cast<const char*>(inputs[lane] + offset + 192), _MM_HINT_T0);
        load_half(inputs, offset, m);
        load_half(inputs, offset + 32, m + 8);
    }
    static void store_cvs(V* h, std::uint8_t* out) {
        // Rows 8-15 are filler: only the first eight words of each lane are output.
        V t[16];
        for (std::size_t i = 0; i < 8; ++i) {
            t[i] = h[i];
            t[8 + i] = h[i];
        }
        transpose(t);
        for (std::size_t lane = 0; lane < LANES; ++lane)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * lane),
                                _mm512_castsi512_si256(t[lane]));
    }
};

struct Avx512YmmOps : Avx2Ops {
    static V rot16(V x) { return _mm256_ror_epi32(x, 16); }
    static V rot12(V x) { return _mm256_ror_epi32(x, 12); }
    static V rot8(V x) { return _mm256_ror_epi32(x, 8); }
    static V rot7(V x) { return _mm256_ror_epi32(x, 7); }
};

// Four lanes.
struct Avx512XmmOps : Sse41Ops {
    static V rot16(V x) { return _mm_ror_epi32(x, 16); }
    static V rot12(V x) { return _mm_ror_epi32(x, 12); }
    static V rot8(V x) { return _mm_ror_epi32(x, 8); }
    static V rot7(V x) { return _mm_ror_epi32(x, 7); }
};

}  // namespace

void hash16_avx512(const LaneJob& job, std::uint8_t* out) {
    hash_lanes<Avx512Ops>(job, out);
}

void hash8_avx512(const LaneJob& job, std::uint8_t* out) {
    hash_lanes<Avx512YmmOps>(job, out);
}

void hash4_avx512(const LaneJob& job, std::uint8_t* out) {
    hash_lanes<Avx512XmmOps>(job, out);
}

}  // namespace quorvelin::core::crypto::blake3_detail

#pragma GCC pop_options
