/*
 * Hashes 16 blocks per round in 512-bit registers and leaves any shorter rest to blocks_clmul.
 * Each round multiplies four registers of data by four registers of key powers, sums the products
 * and reduces once to get the next state.
 */
#if defined(__x86_64__)

#include "value_format/polyval_kernels.hpp"

#pragma GCC target("pclmul,sse4.1,avx512f,avx512vl,avx512bw,vpclmulqdq")
#include "value_format/polyval_clmul_ops.hpp"

namespace quorvelin::core::polyval::detail {

namespace {

// 0x96 is the truth table of a three-way XOR.
__m512i xor3(__m512i a, __m512i b, __m512i c) {
    return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}

// XORs the four 128-bit lanes into one: first the two halves, then the two quarters.
__m128i fold_lanes(__m512i v) {
    const __m256i half =
        _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

}  // namespace

void blocks_vclmul(std::uint8_t acc[16], const Block powers[16], const std::uint8_t* data,
                   std::size_t blocks) {
    // The table is loaded only inside this branch, because prepare_powers fills the upper eight
    // powers only for runs of at least 16 blocks.
    if (blocks >= 16) {
        __m512i p[4];
        // p[0] holds H^16 to H^13 and p[3] holds H^4 to H, matching the order of the blocks in
        // memory.
        for (int j = 0; j < 4; ++j)
            p[j] = _mm512_loadu_si512(powers[4 * j].data());
        __m128i state = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc));
        for (; blocks >= 16; blocks -= 16, data += 256) {
            __m512i d[4];
            for (int j = 0; j < 4; ++j)
                d[j] = _mm512_loadu_si512(data + 64 * j);
            // Zero extension puts the state in the lowest lane alone, so it is added to the first
            // block and multiplied by H^16.
            d[0] = _mm512_xor_si512(d[0], _mm512_zextsi128_si512(state));
            __m512i lo = _mm512_clmulepi64_epi128(d[0], p[0], 0x00);
            __m512i hi = _mm512_clmulepi64_epi128(d[0], p[0], 0x11);
            __m512i mid = _mm512_xor_si512(_mm512_clmulepi64_epi128(d[0], p[0], 0x01),
                                           _mm512_clmulepi64_epi128(d[0], p[0], 0x10));
            for (int j = 1; j < 4; ++j) {
                lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(d[j], p[j], 0x00));
                hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(d[j], p[j], 0x11));
                mid = xor3(mid, _mm512_clmulepi64_epi128(d[j], p[j], 0x01),
                           _mm512_clmulepi64_epi128(d[j], p[j], 0x10));
            }
            state = clmul_reduce(fold_lanes(lo), fold_lanes(mid), fold_lanes(hi));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), state);
    }
    // For 40 blocks, two rounds leave 8 here. `acc` was stored above, so the tail continues from
    // the updated state.
    if (blocks > 0)
        blocks_clmul(acc, powers, data, blocks);
}

}  // namespace quorvelin::core::polyval::detail

#endif
