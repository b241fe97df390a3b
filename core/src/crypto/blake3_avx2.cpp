// Eight lanes of 256 bits: eight chunks (or parents) at once, one 32-bit lane each.
#include <cstddef>
#include <cstdint>

#include "crypto/blake3_internal.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")
#include <immintrin.h>

#include "crypto/blake3_lane_ops.hpp"

namespace quorvelin::core::crypto::blake3_detail {

void hash8_avx2(const LaneJob& job, std::uint8_t* out) {
    hash_lanes<Avx2Ops>(job, out);
}

}  // namespace quorvelin::core::crypto::blake3_detail

#pragma GCC pop_options
