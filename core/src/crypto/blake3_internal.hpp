#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Shared by the portable and the vectorised BLAKE3 compressors.
namespace quorvelin::core::crypto::blake3_detail {

inline constexpr std::uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr std::uint8_t CHUNK_START = 1 << 0;
inline constexpr std::uint8_t CHUNK_END = 1 << 1;
inline constexpr std::uint8_t PARENT = 1 << 2;
inline constexpr std::uint8_t ROOT = 1 << 3;
inline constexpr std::uint8_t KEYED_HASH = 1 << 4;
inline constexpr std::uint8_t DERIVE_KEY_CONTEXT = 1 << 5;
inline constexpr std::uint8_t DERIVE_KEY_MATERIAL = 1 << 6;

inline constexpr std::size_t ROUNDS = 7;

// Message word order of each round: round r reads word SCHEDULE[r][i] where the first
// round reads word i, each later one applying the fixed permutation once more.
inline constexpr std::array<std::array<std::uint8_t, 16>, ROUNDS> SCHEDULE = [] {
    constexpr std::uint8_t permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    std::array<std::array<std::uint8_t, 16>, ROUNDS> schedule{};
    for (std::uint8_t i = 0; i < 16; ++i)
        schedule[0][i] = i;
    for (std::size_t r = 1; r < ROUNDS; ++r) {
        for (std::size_t i = 0; i < 16; ++i)
            schedule[r][i] = schedule[r - 1][permutation[i]];
    }
    return schedule;
}();

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void store_le32(std::uint8_t* p, std::uint32_t w) {
    p[0] = static_cast<std::uint8_t>(w);
    p[1] = static_cast<std::uint8_t>(w >> 8);
    p[2] = static_cast<std::uint8_t>(w >> 16);
    p[3] = static_cast<std::uint8_t>(w >> 24);
}

// One compression; cv is updated to the new chaining value.
using CompressInPlaceFn = void(std::uint32_t cv[8], const std::uint8_t block[64],
                               std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
// One compression keeping all 64 output bytes (root output blocks).
using CompressXofFn = void(const std::uint32_t cv[8], const std::uint8_t block[64],
                           std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                           std::uint8_t out[64]);

// Hashes exactly as many inputs as the kernel has lanes, each `blocks` whole blocks long,
// and writes each input's 32-byte chaining value to `out` in order. Input i gets counter
// `counter + i` when `increment` is set (chunks) and `counter` otherwise (parents); its
// first block also carries `flags_start` and its last `flags_end`.
struct LaneJob {
    const std::uint8_t* const* inputs;
    std::size_t blocks;
    const std::uint32_t* key;
    std::uint64_t counter;
    bool increment;
    std::uint8_t flags;
    std::uint8_t flags_start;
    std::uint8_t flags_end;
};
using HashLanesFn = void(const LaneJob& job, std::uint8_t* out);

CompressInPlaceFn compress_in_place_portable;
CompressXofFn compress_xof_portable;
CompressInPlaceFn compress_in_place_sse41;
CompressXofFn compress_xof_sse41;

HashLanesFn hash4_sse41;
HashLanesFn hash8_avx2;
HashLanesFn hash16_avx512;
HashLanesFn hash8_avx512;
HashLanesFn hash4_avx512;

// The 32-bit halves of each lane's counter.
template <std::size_t Lanes>
void lane_counters(const LaneJob& job, std::uint32_t low[Lanes], std::uint32_t high[Lanes]) {
    for (std::size_t i = 0; i < Lanes; ++i) {
        const std::uint64_t c = job.counter + (job.increment ? i : 0);
        low[i] = static_cast<std::uint32_t>(c);
        high[i] = static_cast<std::uint32_t>(c >> 32);
    }
}

}  // namespace quorvelin::core::crypto::blake3_detail
