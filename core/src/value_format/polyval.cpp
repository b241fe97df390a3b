/*
 * Keeps a running POLYVAL hash and sends its block multiplications to the widest backend that was
 * requested and that the processor supports. Input is folded into acc_ through update_blocks, with
 * update_padded filling up a last partial block, and digest copies acc_ out without changing it.
 * The key H sits in the last slot of powers_, and higher powers are added in front of it as longer
 * runs need them. The destructor wipes the key powers and the accumulator.
 */
#include "quorvelin/core/value_format/polyval.hpp"

#include <algorithm>
#include <cstring>

#include "quorvelin/core/crypto/secure_zero.hpp"
#include "value_format/polyval_kernels.hpp"

namespace quorvelin::core::polyval {

namespace detail {

namespace {

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of `p`
// matters.
std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Bit i of `h` adds acc * x^i; multiplying by x^-1 after each step leaves the sum times
// x^-128. Masks instead of branches keep the time independent of the values.
void dot_portable(std::uint8_t acc[16], const std::uint8_t h[16]) {
    const std::uint64_t a0 = load_le64(acc), a1 = load_le64(acc + 8);
    const std::uint64_t b[2] = {load_le64(h), load_le64(h + 8)};
    std::uint64_t r0 = 0, r1 = 0;
    for (int i = 0; i < 128; ++i) {
        // All ones when bit i is set, otherwise zero. For i = 70 this reads bit 6 of b[1].
        const std::uint64_t take = 0 - ((b[i >> 6] >> (i & 63)) & 1);
        r0 ^= a0 & take;
        r1 ^= a1 & take;
        // The bit about to be shifted out stands for x^0, and dividing it by x gives x^127 + x^126
        // + x^125 + x^120 modulo the polynomial. Those are the four bits of the constant folded
        // into the high word.
        const std::uint64_t odd = 0 - (r0 & 1);
        r0 = (r0 >> 1) | (r1 << 63);
        r1 = (r1 >> 1) ^ (odd & 0xe100000000000000ULL);
    }
    store_le64(acc, r0);
    store_le64(acc + 8, r1);
}

}  // namespace detail

bool polyval_backend_available(PolyvalBackend backend) {
    switch (backend) {
        case PolyvalBackend::Portable:
            return true;
#if defined(__x86_64__)
        case PolyvalBackend::Clmul:
            return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
        case PolyvalBackend::Vclmul:
            // Clmul support is required too, because blocks_vclmul passes its tail to
            // blocks_clmul.
            return polyval_backend_available(PolyvalBackend::Clmul) &&
                   __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
#endif
        default:
            return false;
    }
}

PolyvalBackend polyval_best_backend() {
    // Probed once, widest first; later calls reuse the result.
    static const PolyvalBackend best = [] {
        for (auto backend : {PolyvalBackend::Vclmul, PolyvalBackend::Clmul}) {
            if (polyval_backend_available(backend))
                return backend;
        }
        return PolyvalBackend::Portable;
    }();
    return best;
}

// A backend that this processor lacks is replaced by Portable without an error.
Polyval::Polyval(std::span<const std::uint8_t, BLOCK_LEN> h, PolyvalBackend backend)
    : backend_(polyval_backend_available(backend) ? backend : PolyvalBackend::Portable) {
    std::copy(h.begin(), h.end(), powers_[MAX_AGGREGATE - 1].begin());
}

Polyval::~Polyval() {
    // Wipes only the filled slots: with 16 slots and 8 powers ready, that is slots 8 to 15, or 128
    // bytes.
    crypto::secure_zero(powers_[MAX_AGGREGATE - powers_ready_].data(), BLOCK_LEN * powers_ready_);
    crypto::secure_zero(acc_.data(), sizeof acc_);
}

// A short message needs few powers of the key: each is computed when a run first needs it.
void Polyval::prepare_powers(std::size_t blocks) {
#if defined(__x86_64__)
    // Powers above the eighth serve only the 16-block loop. With Vclmul, 40 blocks ask for 16
    // powers and 10 blocks for 8; with Clmul, 40 blocks ask for 8.
    const std::size_t want = backend_ == PolyvalBackend::Vclmul && blocks >= MAX_AGGREGATE
                                 ? MAX_AGGREGATE
                                 : std::min<std::size_t>(blocks, 8);
    if (want > powers_ready_) {
        detail::powers_clmul(powers_.data(), powers_ready_, want);
        powers_ready_ = static_cast<std::uint8_t>(want);
    }
#else
    (void)blocks;
#endif
}

void Polyval::update_blocks(const std::uint8_t* data, std::size_t blocks) {
    switch (backend_) {
#if defined(__x86_64__)
        case PolyvalBackend::Vclmul:
            prepare_powers(blocks);
            detail::blocks_vclmul(acc_.data(), powers_.data(), data, blocks);
            return;
        case PolyvalBackend::Clmul:
            prepare_powers(blocks);
            detail::blocks_clmul(acc_.data(), powers_.data(), data, blocks);
            return;
#endif
        default:
            // One multiplication by H for each block, so this path needs no higher powers.
            for (std::size_t i = 0; i < blocks; ++i) {
                for (std::size_t j = 0; j < BLOCK_LEN; ++j)
                    acc_[j] ^= data[BLOCK_LEN * i + j];
                detail::dot_portable(acc_.data(), powers_[MAX_AGGREGATE - 1].data());
            }
    }
}

// Each call pads its own input: 20 bytes become one whole block and one of 4 bytes and 12 zeros.
// Splitting a message between calls anywhere but at a multiple of 16 therefore changes the hash.
void Polyval::update_padded(std::span<const std::uint8_t> data) {
    const std::size_t whole = data.size() / BLOCK_LEN;
    update_blocks(data.data(), whole);
    const std::size_t rest = data.size() % BLOCK_LEN;
    if (rest != 0) {
        std::array<std::uint8_t, BLOCK_LEN> last{};
        std::memcpy(last.data(), data.data() + whole * BLOCK_LEN, rest);
        update_blocks(last.data(), 1);
        crypto::secure_zero(last.data(), last.size());
    }
}

void Polyval::digest(std::span<std::uint8_t, BLOCK_LEN> out) const {
    std::copy(acc_.begin(), acc_.end(), out.begin());
}

}  // namespace quorvelin::core::polyval
