// Eight chunks at once, one 32-bit lane per chunk.
#include <cstddef>
#include <cstdint>

#include "crypto/blake3_internal.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")
#include <immintrin.h>

namespace quorvelin::core::crypto::blake3_detail {

namespace {

using V = __m256i;

inline V add(V a, V b) {
    return _mm256_add_epi32(a, b);
}
inline V xor_(V a, V b) {
    return _mm256_xor_si256(a, b);
}
inline V set1(std::uint32_t x) {
    return _mm256_set1_epi32(static_cast<int>(x));
}
inline V rot16(V x) {
    return _mm256_shuffle_epi8(
        x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9,
                           8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
inline V rot12(V x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
inline V rot8(V x) {
    return _mm256_shuffle_epi8(
        x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13, 8,
                           11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
inline V rot7(V x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

inline void g(V* v, int a, int b, int c, int d, V mx, V my) {
    v[a] = add(add(v[a], v[b]), mx);
    v[d] = rot16(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot12(xor_(v[b], v[c]));
    v[a] = add(add(v[a], v[b]), my);
    v[d] = rot8(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot7(xor_(v[b], v[c]));
}

template <std::size_t R>
inline void round_fn(V* v, const V* m) {
    constexpr auto& s = SCHEDULE[R];
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Eight vectors of eight words each (one per lane) become eight vectors of one word
// position across the lanes, and back.
inline void transpose(V* x) {
    const V ab0145 = _mm256_unpacklo_epi32(x[0], x[1]);
    const V ab2367 = _mm256_unpackhi_epi32(x[0], x[1]);
    const V cd0145 = _mm256_unpacklo_epi32(x[2], x[3]);
    const V cd2367 = _mm256_unpackhi_epi32(x[2], x[3]);
    const V ef0145 = _mm256_unpacklo_epi32(x[4], x[5]);
    const V ef2367 = _mm256_unpackhi_epi32(x[4], x[5]);
    const V gh0145 = _mm256_unpacklo_epi32(x[6], x[7]);
    const V gh2367 = _mm256_unpackhi_epi32(x[6], x[7]);
    const V abcd04 = _mm256_unpacklo_epi64(ab0145, cd0145);
    const V abcd15 = _mm256_unpackhi_epi64(ab0145, cd0145);
    const V abcd26 = _mm256_unpacklo_epi64(ab2367, cd2367);
    const V abcd37 = _mm256_unpackhi_epi64(ab2367, cd2367);
    const V efgh04 = _mm256_unpacklo_epi64(ef0145, gh0145);
    const V efgh15 = _mm256_unpackhi_epi64(ef0145, gh0145);
    const V efgh26 = _mm256_unpacklo_epi64(ef2367, gh2367);
    const V efgh37 = _mm256_unpackhi_epi64(ef2367, gh2367);
    x[0] = _mm256_permute2x128_si256(abcd04, efgh04, 0x20);
    x[1] = _mm256_permute2x128_si256(abcd15, efgh15, 0x20);
    x[2] = _mm256_permute2x128_si256(abcd26, efgh26, 0x20);
    x[3] = _mm256_permute2x128_si256(abcd37, efgh37, 0x20);
    x[4] = _mm256_permute2x128_si256(abcd04, efgh04, 0x31);
    x[5] = _mm256_permute2x128_si256(abcd15, efgh15, 0x31);
    x[6] = _mm256_permute2x128_si256(abcd26, efgh26, 0x31);
    x[7] = _mm256_permute2x128_si256(abcd37, efgh37, 0x31);
}

inline V load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
}
inline void store(std::uint8_t* p, V x) {
    _mm256_storeu_si256(reinterpret_cast<V*>(p), x);
}

inline int lane_word(std::uint64_t value) {
    return static_cast<int>(static_cast<std::uint32_t>(value));
}

}  // namespace

void hash8_chunks_avx2(const std::uint8_t* input, const std::uint32_t key[8], std::uint64_t counter,
                       std::uint8_t flags, std::uint8_t* out) {
    constexpr std::size_t lanes = 8;
    constexpr std::size_t chunk = 1024;
    V h[8];
    for (int i = 0; i < 8; ++i)
        h[i] = set1(key[i]);
    const V counter_low =
        _mm256_set_epi32(lane_word(counter + 7), lane_word(counter + 6), lane_word(counter + 5),
                         lane_word(counter + 4), lane_word(counter + 3), lane_word(counter + 2),
                         lane_word(counter + 1), lane_word(counter));
    const V counter_high =
        _mm256_set_epi32(lane_word((counter + 7) >> 32), lane_word((counter + 6) >> 32),
                         lane_word((counter + 5) >> 32), lane_word((counter + 4) >> 32),
                         lane_word((counter + 3) >> 32), lane_word((counter + 2) >> 32),
                         lane_word((counter + 1) >> 32), lane_word(counter >> 32));
    for (std::size_t b = 0; b < chunk / 64; ++b) {
        V m[16];
        for (std::size_t half = 0; half < 2; ++half) {
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                m[8 * half + lane] = load(input + lane * chunk + b * 64 + 32 * half);
            }
            transpose(m + 8 * half);
        }
        std::uint8_t block_flags = flags;
        if (b == 0)
            block_flags |= CHUNK_START;
        if (b == chunk / 64 - 1)
            block_flags |= CHUNK_END;
        V v[16] = {h[0],        h[1],         h[2],        h[3],
                   h[4],        h[5],         h[6],        h[7],
                   set1(IV[0]), set1(IV[1]),  set1(IV[2]), set1(IV[3]),
                   counter_low, counter_high, set1(64),    set1(block_flags)};
        round_fn<0>(v, m);
        round_fn<1>(v, m);
        round_fn<2>(v, m);
        round_fn<3>(v, m);
        round_fn<4>(v, m);
        round_fn<5>(v, m);
        round_fn<6>(v, m);
        for (int i = 0; i < 8; ++i)
            h[i] = xor_(v[i], v[i + 8]);
    }
    transpose(h);
    for (std::size_t lane = 0; lane < lanes; ++lane)
        store(out + 32 * lane, h[lane]);
}

}  // namespace quorvelin::core::crypto::blake3_detail

#pragma GCC pop_options
