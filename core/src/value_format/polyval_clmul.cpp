/*
 * Supplies the 128-bit carry-less multiplication kernels: one extends the table of key powers, the
 * other hashes blocks with it. The table must already hold as many powers as the largest group
 * uses, at most 8.
 */
#if defined(__x86_64__)

#include <algorithm>

#include "value_format/polyval_kernels.hpp"

#pragma GCC target("pclmul,sse4.1")
#include "value_format/polyval_clmul_ops.hpp"

namespace quorvelin::core::polyval::detail {

namespace {

__m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

void powers_clmul(Block powers[16], std::size_t have, std::size_t want) {
    const __m128i h = load(powers[15].data());
    __m128i power = load(powers[16 - have].data());
    // Each step multiplies by H once more and fills the next slot down. With have = 1, the first
    // pass writes H^2 to powers[14].
    for (std::size_t i = have; i < want; ++i) {
        __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
        clmul_accumulate(power, h, lo, mid, hi);
        power = clmul_reduce(lo, mid, hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(powers[15 - i].data()), power);
    }
}

void blocks_clmul(std::uint8_t acc[16], const Block powers[16], const std::uint8_t* data,
                  std::size_t blocks) {
    __m128i state = load(acc);
    while (blocks > 0) {
        const std::size_t n = std::min<std::size_t>(blocks, 8);
        // For n = 3 this points at powers[13], so the blocks meet H^3, H^2 and H in turn.
        const Block* power = powers + 16 - n;
        __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
        // The state joins only the first block, which takes the highest power. The products are
        // summed unreduced, so the whole group costs one reduction.
        clmul_accumulate(_mm_xor_si128(state, load(data)), load(power[0].data()), lo, mid, hi);
#pragma GCC unroll 8
        for (std::size_t i = 1; i < n; ++i)
            clmul_accumulate(load(data + 16 * i), load(power[i].data()), lo, mid, hi);
        state = clmul_reduce(lo, mid, hi);
        data += 16 * n;
        blocks -= n;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), state);
}

}  // namespace quorvelin::core::polyval::detail

#endif
