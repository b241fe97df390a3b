#include <bit>

#include "crypto/blake3_internal.hpp"

namespace quorvelin::core::crypto::blake3_detail {

namespace {

inline void g(std::uint32_t* s, std::size_t a, std::size_t b, std::size_t c, std::size_t d,
              std::uint32_t mx, std::uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = std::rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = std::rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = std::rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = std::rotr(s[b] ^ s[c], 7);
}

void compress_state(std::uint32_t state[16], const std::uint32_t cv[8],
                    const std::uint8_t block[64], std::uint8_t block_len, std::uint64_t counter,
                    std::uint8_t flags) {
    std::uint32_t m[16];
    for (std::size_t i = 0; i < 16; ++i)
        m[i] = load_le32(block + 4 * i);
    for (std::size_t i = 0; i < 8; ++i)
        state[i] = cv[i];
    for (std::size_t i = 0; i < 4; ++i)
        state[8 + i] = IV[i];
    state[12] = static_cast<std::uint32_t>(counter);
    state[13] = static_cast<std::uint32_t>(counter >> 32);
    state[14] = block_len;
    state[15] = flags;
    for (const auto& s : SCHEDULE) {
        g(state, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(state, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(state, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(state, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(state, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(state, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(state, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(state, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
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
