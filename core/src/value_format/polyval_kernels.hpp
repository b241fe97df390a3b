#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The multiplication kernels behind Polyval; each backend lives in a file compiled for
// its instructions.
namespace quorvelin::core::polyval::detail {

using Block = std::array<std::uint8_t, 16>;

// acc = acc * h (POLYVAL's product, which carries a factor x^-128).
void dot_portable(std::uint8_t acc[16], const std::uint8_t h[16]);

#if defined(__x86_64__)
// Extends the powers from powers[16 - have .. 15] to powers[16 - want .. 15], where
// powers[i] = H^(16 - i) and powers[15] = H.
void powers_clmul(Block powers[16], std::size_t have, std::size_t want);
// Horner over whole blocks, up to 8 at a time under one reduction.
void blocks_clmul(std::uint8_t acc[16], const Block powers[16], const std::uint8_t* data,
                  std::size_t blocks);
// The same 16 blocks at a time in 512-bit registers; a shorter tail goes to the 8-block code.
void blocks_vclmul(std::uint8_t acc[16], const Block powers[16], const std::uint8_t* data,
                   std::size_t blocks);
#endif

}  // namespace quorvelin::core::polyval::detail
