// BLAKE3 throughput of ours against the reference C implementation, linked into this
// program only, in the same run: CPU time per size, best of several alternating rounds.
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_arguments.hpp"
#include "quorvelin/core/crypto/blake3.hpp"

extern "C" {
#include "blake3.h"
}

namespace {

using namespace quorvelin::core;

// Hashes the same input with both implementations and prints their throughput side by side. For
// each size, `main` first requires equal digests and only then times the two through
// `seconds_per_hash`, which takes either wrapper as a callable and divides thread CPU time by the
// number of repetitions. A mismatch skips the timing of that size, lets the others run and makes
// the exit status 1.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::array<std::uint8_t, 32> ours(const std::vector<std::uint8_t>& input) {
    crypto::Blake3Hasher hasher;
    hasher.update(input);
    std::array<std::uint8_t, 32> out;
    hasher.finalize(out);
    return out;
}

std::array<std::uint8_t, 32> reference(const std::vector<std::uint8_t>& input) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, input.data(), input.size());
    std::array<std::uint8_t, 32> out;
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return out;
}

// Seconds of CPU time per hash, over enough repetitions to take about 20 ms.
template <class F>
double seconds_per_hash(F&& hash, const std::vector<std::uint8_t>& input) {
    // Each call hashes about 64 MiB in total: 65,536 repetitions at 1 KiB, 4 at 16 MiB. Larger
    // inputs would still run once; an empty one would divide by zero.
    const std::size_t reps = std::max<std::size_t>(1, (std::size_t{64} << 20) / input.size());
    std::uint8_t sink = 0;
    const double start = cpu_seconds();
    for (std::size_t i = 0; i < reps; ++i)
        sink ^= hash(input)[0];
    const double elapsed = cpu_seconds() - start;
    // Claims to read `sink`, which depends on every digest, so the optimizer cannot drop the
    // hashing as unused work.
    asm volatile("" : : "r"(sink));
    return elapsed / static_cast<double>(reps);
}

}  // namespace

int main(int argc, char** argv) {
    if (!quorvelin::bench::parse_arguments(argc, argv, "", {}))
        return 2;
    constexpr int rounds = 7;
    std::printf("BLAKE3 (ours: %s backend), CPU time, best of %d rounds\n",
                crypto::blake3_best_backend() == crypto::Blake3Backend::Avx512  ? "AVX-512"
                : crypto::blake3_best_backend() == crypto::Blake3Backend::Avx2  ? "AVX2"
                : crypto::blake3_best_backend() == crypto::Blake3Backend::Sse41 ? "SSE4.1"
                                                                                : "portable",
                rounds);
    std::printf("%-8s %14s %14s %8s\n", "size", "ours GiB/s", "ref GiB/s", "ratio");
    bool all_equal = true;
    for (const std::size_t size : {std::size_t{1} << 10, std::size_t{64} << 10,
                                   std::size_t{1} << 20, std::size_t{16} << 20}) {
        std::vector<std::uint8_t> input(size);
        // A fixed pattern starting 7, 138, 13 that repeats every 256 bytes, so each run hashes
        // identical data.
        for (std::size_t i = 0; i < size; ++i)
            input[i] = static_cast<std::uint8_t>(i * 131 + 7);
        if (ours(input) != reference(input)) {
            std::printf("%-8zu outputs differ\n", size);
            all_equal = false;
            continue;
        }
        // Larger than any real time, so the first round always replaces it. The minimum is kept
        // because interference from other work can only add time.
        double best_ours = 1e30;
        double best_ref = 1e30;
        for (int r = 0; r < rounds; ++r) {
            best_ours = std::min(best_ours, seconds_per_hash(ours, input));
            best_ref = std::min(best_ref, seconds_per_hash(reference, input));
        }
        const double gib = static_cast<double>(size) / static_cast<double>(1u << 30);
        const char* unit = size >= (1u << 20) ? "MiB" : "KiB";
        // The shift matches the unit: 65,536 bytes show as 64 KiB and 1,048,576 as 1 MiB.
        const std::size_t shown = size >= (1u << 20) ? size >> 20 : size >> 10;
        char label[32];
        std::snprintf(label, sizeof label, "%zu %s", shown, unit);
        // The ratio divides the reference's time by ours, so above 1 ours is faster: 1.0 ms
        // against 0.8 ms prints 1.25.
        std::printf("%-8s %14.2f %14.2f %8.2f\n", label, gib / best_ours, gib / best_ref,
                    best_ref / best_ours);
    }
    return all_equal ? 0 : 1;
}
