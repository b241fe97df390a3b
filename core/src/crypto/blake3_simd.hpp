#pragma once

// The compression shared by the vectorised BLAKE3 files, written once over an "Ops" type
// that supplies the vector operations. Each file includes this after choosing its
// instruction set, and everything here has internal linkage: an instantiation compiled
// for a wide instruction set must never be picked by the linker for a narrower file.
//
// Ops supplies V, add, xor_, rot16, rot12, rot8, rot7, set1 and load_words. Lane kernels
// also need LANES, load_message and store_cvs; row kernels need set4, store_words and
// rotate_lanes. The including file has <immintrin.h> in scope.

#include <cstddef>
#include <cstdint>

#include "crypto/blake3_internal.hpp"

namespace quorvelin::core::crypto::blake3_detail {
namespace {

// The 128-bit operations of the row kernels apart from the rotations, which differ per
// instruction set.
struct Words128 {
    using V = __m128i;

    static V add(V a, V b) { return _mm_add_epi32(a, b); }
    static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
    static V set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
    static V set4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return _mm_setr_epi32(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c),
                              static_cast<int>(d));
    }
    static V load_words(const std::uint32_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const V*>(p));
    }
    static void store_words(std::uint32_t* p, V x) { _mm_storeu_si128(reinterpret_cast<V*>(p), x); }
    // Lane i of the result is lane (i + K) % 4 of x.
    template <int K>
    static V rotate_lanes(V x) {
        return _mm_shuffle_epi32(x,
                                 ((K + 3) % 4) << 6 | ((K + 2) % 4) << 4 | ((K + 1) % 4) << 2 | K);
    }
};

// The message word joins `a` first: `b` is the value computed last, and adding it last
// keeps one addition instead of two on the chain that bounds a single compression. The
// empty asm stops the compiler from reassociating the sum back.
template <class V>
inline V settled(V x) {
    asm("" : "+v"(x));
    return x;
}

template <class Ops, class V = typename Ops::V>
inline void quarter(V& a, V& b, V& c, V& d, V mx, V my) {
    a = Ops::add(settled(Ops::add(a, mx)), b);
    d = Ops::rot16(Ops::xor_(d, a));
    c = Ops::add(c, d);
    b = Ops::rot12(Ops::xor_(b, c));
    a = Ops::add(settled(Ops::add(a, my)), b);
    d = Ops::rot8(Ops::xor_(d, a));
    c = Ops::add(c, d);
    b = Ops::rot7(Ops::xor_(b, c));
}

// Lane kernels: vector word i holds state word i of every lane.
template <class Ops, std::size_t R, class V = typename Ops::V>
inline void lanes_round(V* v, const V* m) {
    constexpr auto& s = SCHEDULE[R];
    quarter<Ops>(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    quarter<Ops>(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    quarter<Ops>(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    quarter<Ops>(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    quarter<Ops>(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    quarter<Ops>(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    quarter<Ops>(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    quarter<Ops>(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

template <class Ops>
void hash_lanes(const LaneJob& job, std::uint8_t* out) {
    using V = typename Ops::V;
    constexpr std::size_t lanes = Ops::LANES;
    V h[8];
    for (std::size_t i = 0; i < 8; ++i)
        h[i] = Ops::set1(job.key[i]);
    std::uint32_t low[lanes];
    std::uint32_t high[lanes];
    lane_counters<lanes>(job, low, high);
    const V counter_low = Ops::load_words(low);
    const V counter_high = Ops::load_words(high);
    std::uint8_t block_flags = job.flags | job.flags_start;
    for (std::size_t b = 0; b < job.blocks; ++b) {
        if (b + 1 == job.blocks)
            block_flags |= job.flags_end;
        V m[16];
        Ops::load_message(job.inputs, b * 64, m);
        V v[16] = {h[0],
                   h[1],
                   h[2],
                   h[3],
                   h[4],
                   h[5],
                   h[6],
                   h[7],
                   Ops::set1(IV[0]),
                   Ops::set1(IV[1]),
                   Ops::set1(IV[2]),
                   Ops::set1(IV[3]),
                   counter_low,
                   counter_high,
                   Ops::set1(64),
                   Ops::set1(block_flags)};
        lanes_round<Ops, 0>(v, m);
        lanes_round<Ops, 1>(v, m);
        lanes_round<Ops, 2>(v, m);
        lanes_round<Ops, 3>(v, m);
        lanes_round<Ops, 4>(v, m);
        lanes_round<Ops, 5>(v, m);
        lanes_round<Ops, 6>(v, m);
        for (std::size_t i = 0; i < 8; ++i)
            h[i] = Ops::xor_(v[i], v[i + 8]);
        block_flags = job.flags;
    }
    Ops::store_cvs(h, out);
}

// Row kernels: one compression, vector r holding row r of the 4x4 state. The message
// type hands out each round's four message vectors: columns, then diagonals in the order
// of row 1's words (the diagonals through words 4, 5, 6, 7).
template <class Ops, class Message, std::size_t R, class V = typename Ops::V>
inline void rows_round(V* r, const Message& message) {
    V mx0, my0, mx1, my1;
    message.template round<R>(mx0, my0, mx1, my1);
    quarter<Ops>(r[0], r[1], r[2], r[3], mx0, my0);
    // Shift rows 0, 2 and 3 so that the diagonals line up as columns, then shift back.
    // Row 1 stays: it is computed last, and shifting it would lengthen the chain.
    r[0] = Ops::template rotate_lanes<3>(r[0]);
    r[2] = Ops::template rotate_lanes<1>(r[2]);
    r[3] = Ops::template rotate_lanes<2>(r[3]);
    quarter<Ops>(r[0], r[1], r[2], r[3], mx1, my1);
    r[0] = Ops::template rotate_lanes<1>(r[0]);
    r[2] = Ops::template rotate_lanes<3>(r[2]);
    r[3] = Ops::template rotate_lanes<2>(r[3]);
}

template <class Ops, class Message, class V = typename Ops::V>
inline void compress_rows(V* r, const std::uint32_t cv[8], const std::uint8_t block[64],
                          std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
    const Message message(block);
    r[0] = Ops::load_words(cv);
    r[1] = Ops::load_words(cv + 4);
    r[2] = Ops::load_words(IV);
    r[3] = Ops::set4(static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                     block_len, flags);
    rows_round<Ops, Message, 0>(r, message);
    rows_round<Ops, Message, 1>(r, message);
    rows_round<Ops, Message, 2>(r, message);
    rows_round<Ops, Message, 3>(r, message);
    rows_round<Ops, Message, 4>(r, message);
    rows_round<Ops, Message, 5>(r, message);
    rows_round<Ops, Message, 6>(r, message);
}

template <class Ops, class Message>
inline void compress_in_place_rows(std::uint32_t cv[8], const std::uint8_t block[64],
                                   std::uint8_t block_len, std::uint64_t counter,
                                   std::uint8_t flags) {
    typename Ops::V r[4];
    compress_rows<Ops, Message>(r, cv, block, block_len, counter, flags);
    Ops::store_words(cv, Ops::xor_(r[0], r[2]));
    Ops::store_words(cv + 4, Ops::xor_(r[1], r[3]));
}

template <class Ops, class Message>
inline void compress_xof_rows(const std::uint32_t cv[8], const std::uint8_t block[64],
                              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                              std::uint8_t out[64]) {
    typename Ops::V r[4];
    compress_rows<Ops, Message>(r, cv, block, block_len, counter, flags);
    // Output words are little-endian, as on every processor these files are built for.
    std::uint32_t words[16];
    Ops::store_words(words, Ops::xor_(r[0], r[2]));
    Ops::store_words(words + 4, Ops::xor_(r[1], r[3]));
    Ops::store_words(words + 8, Ops::xor_(r[2], Ops::load_words(cv)));
    Ops::store_words(words + 12, Ops::xor_(r[3], Ops::load_words(cv + 4)));
    __builtin_memcpy(out, words, sizeof words);
}

}  // namespace
}  // namespace quorvelin::core::crypto::blake3_detail
