#include <bit>
#include <cstddef>
#include <utility>

#include "crypto/blake3_internal.hpp"

namespace quorvelin::core::crypto::blake3_detail {

namespace {

// The AVX-512 backend runs its single compressions here too: a compression is one chain
// of dependent operations, which general-purpose registers run at a shorter latency than
// vector registers on the processors measured. The state stays in sixteen locals (the
// rounds are unrolled with constant indices). The message word joins `a` before `b`, the
// value computed last; the empty asm keeps the compiler from reassociating the sum.
inline std::uint32_t settled(std::uint32_t x) {
    asm("" : "+r"(x));
    return x;
}

inline void g(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
              std::uint32_t mx, std::uint32_t my) {
    a = settled(a + mx) + b;
    d = std::rotr(d ^ a, 16);
    c = c + d;
    b = std::rotr(b ^ c, 12);
    a = settled(a + my) + b;
    d = std::rotr(d ^ a, 8);
    c = c + d;
    b = std::rotr(b ^ c, 7);
}

template <std::size_t R>
inline void round(std::uint32_t* v, const std::uint32_t* m) {
    constexpr auto& s = SCHEDULE[R];
    g(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    g(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    g(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    g(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    g(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    g(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    g(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    g(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

template <std::size_t... R>
inline void rounds(std::uint32_t* v, const std::uint32_t* m, std::index_sequence<R...>) {
    (round<R>(v, m), ...);
}

inline void compress_state(std::uint32_t state[16], const std::uint32_t cv[8],
                           const std::uint8_t block[64], std::uint8_t block_len,
                           std::uint64_t counter, std::uint8_t flags) {
    std::uint32_t m[16];
    for (std::size_t i = 0; i < 16; ++i)
        m[i] = load_le32(block + 4 * i);
    std::uint32_t v[16] = {cv[0],
                           cv[1],
                           cv[2],
                           cv[3],
                           cv[4],
                           cv[5],
                           cv[6],
                           cv[7],
                           IV[0],
                           IV[1],
                           IV[2],
                           IV[3],
                           static_cast<std::uint32_t>(counter),
                           static_cast<std::uint32_t>(counter >> 32),
                           block_len,
                           flags};
    rounds(v, m, std::make_index_sequence<ROUNDS>{});
    for (std::size_t i = 0; i < 16; ++i)
        state[i] = v[i];
}

}  // namespace

void compress_in_place_portable(std::uint32_t cv[8], const std::uint8_t block[64],
                                std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
    std::uint32_t state[16];
    compress_state(state, cv, block, block_len, counter, flags);
    for (std::size_t i = 0; i < 8; ++i)
        cv[i] = state[i] ^ state[i + 8];
}

void compress_xof_portable(const std::uint32_t cv[8], const std::uint8_t block[64],
                           std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                           std::uint8_t out[64]) {
    std::uint32_t state[16];
    compress_state(state, cv, block, block_len, counter, flags);
    for (std::size_t i = 0; i < 8; ++i) {
        store_le32(out + 4 * i, state[i] ^ state[i + 8]);
        store_le32(out + 32 + 4 * i, state[i + 8] ^ cv[i]);
    }
}

}  // namespace quorvelin::core::crypto::blake3_detail
