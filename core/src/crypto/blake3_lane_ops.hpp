/*
 * Stateless operation sets that hash_lanes is instantiated with, so one compression routine serves
 * several vector widths. Message bytes come in through load_message, which transposes them so that
 * a vector holds one word position for every lane; additions, xors and rotations then advance all
 * lanes at once. At the end store_cvs transposes the state back and writes a contiguous 32-byte
 * chaining value per lane.
 */
#pragma once

// The 4- and 8-lane kernels' vector operations, shared by the SSE4.1 and AVX2 files and
// by the AVX-512 file, which gives them its native rotations. Included after the
// including file has chosen its instruction set, with internal linkage like
// crypto/blake3_simd.hpp.

#include <cstddef>
#include <cstdint>

#include "crypto/blake3_simd.hpp"

namespace quorvelin::core::crypto::blake3_detail {
namespace {

// The vector type V comes from Words128. Avx512XmmOps derives from this struct and hides the
// rotations by name, without virtual dispatch, so generic code must call them through the most
// derived type.
struct Sse41Ops : Words128 {
    // Must equal the width paired with the kernel in the Kernels tables, since hash_many advances
    // its inputs, counter and output by that width after each call.
    static constexpr std::size_t LANES = 4;

    static V rot16(V x) {
        // The mask is listed from byte 15 down to byte 0, so each word takes its bytes in the
        // order 2, 3, 0, 1: 0x11223344 becomes 0x33441122.
        return _mm_shuffle_epi8(x,
                                _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
    }
    // Twelve is not a whole number of bytes, so a byte shuffle cannot do it; the two shifts add up
    // to 32 and their bits never overlap.
    static V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
    static V rot8(V x) {
        // Each word takes its bytes in the order 1, 2, 3, 0: 0x11223344 becomes 0x44112233.
        return _mm_shuffle_epi8(x,
                                _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
    }
    static V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }
    // Four vectors of four words each (one per lane) become four vectors of one word
    // position across the lanes, and back.
    static void transpose(V* x) {
        // With rows a to d, ab01 is a0 b0 a1 b1 and cd01 is c0 d0 c1 d1; joining their low halves
        // gives a0 b0 c0 d0, word 0 of every lane. All rows are read before x is overwritten.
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
        // A 64-byte block is four vectors per lane. For q = 1, bytes 16 to 31 of each lane end up
        // as message words 4 to 7 in m[4] to m[7].
        for (std::size_t q = 0; q < 4; ++q) {
            for (std::size_t lane = 0; lane < LANES; ++lane)
                m[4 * q + lane] =
                    _mm_loadu_si128(reinterpret_cast<const V*>(inputs[lane] + offset + 16 * q));
            transpose(m + 4 * q);
        }
    }
    // Overwrites h. After both transposes h[lane] holds words 0 to 3 of that lane and h[4 + lane]
    // words 4 to 7, so lane 2 is written at out + 64 and out + 80.
    static void store_cvs(V* h, std::uint8_t* out) {
        transpose(h);
        transpose(h + 4);
        for (std::size_t lane = 0; lane < LANES; ++lane) {
            _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * lane), h[lane]);
            _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * lane + 16), h[4 + lane]);
        }
    }
};

// Only where the including file has AVX2.
#if defined(__AVX2__)
struct Avx2Ops {
    using V = __m256i;
    static constexpr std::size_t LANES = 8;

    static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
    static V set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static V rot16(V x) {
        // This shuffle works within each 128-bit half separately, hence the same 16-byte pattern
        // twice.
        return _mm256_shuffle_epi8(
            x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14,
                               9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
    }
    static V rot12(V x) {
        return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
    }
    static V rot8(V x) {
        return _mm256_shuffle_epi8(
            x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13,
                               8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
    }
    static V rot7(V x) {
        return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
    }
    static V load_words(const std::uint32_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
    }

    // Eight vectors of eight words each (one per lane) become eight vectors of one word
    // position across the lanes, and back.
    static void transpose(V* x) {
        // Digits in the names are word positions: ab0145 is a0 b0 a1 b1 in the low half and a4 b4
        // a5 b5 in the high half, because unpacking does not cross halves.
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
        // Selector 0x20 joins the two low halves and 0x31 the two high ones, so abcd04 and efgh04
        // yield word 0 in x[0] and word 4 in x[4].
        x[0] = _mm256_permute2x128_si256(abcd04, efgh04, 0x20);
        x[1] = _mm256_permute2x128_si256(abcd15, efgh15, 0x20);
        x[2] = _mm256_permute2x128_si256(abcd26, efgh26, 0x20);
        x[3] = _mm256_permute2x128_si256(abcd37, efgh37, 0x20);
        x[4] = _mm256_permute2x128_si256(abcd04, efgh04, 0x31);
        x[5] = _mm256_permute2x128_si256(abcd15, efgh15, 0x31);
        x[6] = _mm256_permute2x128_si256(abcd26, efgh26, 0x31);
        x[7] = _mm256_permute2x128_si256(abcd37, efgh37, 0x31);
    }
    // The prefetch may point past the end of an input: it is only a hint and does not fault, so
    // the last blocks need no bounds check.
    static void load_message(const std::uint8_t* const* inputs, std::size_t offset, V* m) {
        // Each lane's stream is a single chunk, too short for the hardware prefetcher.
        for (std::size_t lane = 0; lane < LANES; ++lane)
            _mm_prefetch(reinterpret_cast<const char*>(inputs[lane] + offset + 256), _MM_HINT_T0);
        for (std::size_t half = 0; half < 2; ++half) {
            for (std::size_t lane = 0; lane < LANES; ++lane)
                m[8 * half + lane] = _mm256_loadu_si256(
                    reinterpret_cast<const V*>(inputs[lane] + offset + 32 * half));
            transpose(m + 8 * half);
        }
    }
    // Overwrites h. Eight words fill one vector, so a single transpose leaves each lane's whole
    // chaining value in h[lane].
    static void store_cvs(V* h, std::uint8_t* out) {
        transpose(h);
        for (std::size_t lane = 0; lane < LANES; ++lane)
            _mm256_storeu_si256(reinterpret_cast<V*>(out + 32 * lane), h[lane]);
    }
};
#endif

}  // namespace
}  // namespace quorvelin::core::crypto::blake3_detail
