// BLAKE3 throughput per backend (the portable one is the baseline of the same run) and
// the seal and open throughput of the two protection profiles.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "quorvelin/core/crypto/blake3.hpp"
#include "quorvelin/core/value_format/value_envelope.hpp"

namespace {

using namespace quorvelin::core;

// The same size yields the same bytes on each run. The cast keeps the value modulo 256: indexes 0,
// 1 and 2 give 7, 138 and 13 (269 - 256). As 131 is odd, the pattern repeats only after 256 bytes.
std::vector<std::uint8_t> input(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

void blake3_hash_bench(benchmark::State& state, crypto::Blake3Backend backend) {
    // Must come before a hasher is built for the backend. An unavailable one marks only its own
    // rows as errors, and the other registered backends still run.
    if (!crypto::blake3_backend_available(backend)) {
        state.SkipWithError("backend not available on this processor");
        return;
    }
    const auto bytes = input(static_cast<std::size_t>(state.range(0)));
    std::array<std::uint8_t, 32> out{};
    for (auto _ : state) {
        // Built inside the loop so each iteration hashes one whole message from a fresh state;
        // this set-up weighs more at 1 KiB than at 1 MiB.
        crypto::Blake3Hasher hasher(backend);
        hasher.update(bytes);
        hasher.finalize(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Each Arg reaches the function as state.range(0): 1024 bytes, then 1 << 20 = 1048576.
BENCHMARK_CAPTURE(blake3_hash_bench, portable, crypto::Blake3Backend::Portable)
    ->Arg(1024)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(blake3_hash_bench, sse41, crypto::Blake3Backend::Sse41)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(blake3_hash_bench, avx2, crypto::Blake3Backend::Avx2)->Arg(1024)->Arg(1 << 20);

// The fixed key goes only into the protected profiles; Unprotected returns before using it.
ValueCodec codec_for(ProtectionProfile profile) {
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    if (profile == ProtectionProfile::Unprotected)
        return unprotected_value_codec({});
    return build_root_key_value_codec(key, {}, profile).value();
}

const std::vector<std::uint8_t> kItem{'b', 'e', 'n', 'c', 'h'};

void seal_bench(benchmark::State& state, ProtectionProfile profile) {
    // Built once, ahead of the loop, so deriving the codec is not in the measured time.
    const ValueCodec codec = codec_for(profile);
    const auto payload = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto envelope = encode_value_envelope(codec, 1, kItem, PayloadFormat::OpaqueBytes,
                                              BorrowedPayload{payload});
        benchmark::DoNotOptimize(envelope);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void open_bench(benchmark::State& state, ProtectionProfile profile) {
    const ValueCodec codec = codec_for(profile);
    const auto payload = input(static_cast<std::size_t>(state.range(0)));
    const auto envelope =
        encode_value_envelope(codec, 1, kItem, PayloadFormat::OpaqueBytes, BorrowedPayload{payload})
            .value();
    for (auto _ : state) {
        // Decoding consumes its input, so each iteration needs its own copy of the envelope, made
        // with the clock stopped. The destructors of the decoded result and of what is left of the
        // input still run on the clock.
        state.PauseTiming();
        BudgetedValue stored{envelope.bytes, {}};
        state.ResumeTiming();
        auto decoded = decode_value_envelope(codec, 1, kItem, std::move(stored));
        benchmark::DoNotOptimize(decoded);
    }
    // Counts payload bytes, not the envelope's size, so the rate compares directly with sealing
    // and copy_baseline.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Allocating and filling a buffer of the payload's size: what any copy costs here.
void copy_baseline(benchmark::State& state) {
    const auto payload = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Freed at the end of each iteration, so the release is timed too.
        std::vector<std::uint8_t> copy(payload.begin(), payload.end());
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(copy_baseline)->Arg(1024)->Arg(1 << 20);

// The unprotected envelope is the baseline the protected ones are read against.
BENCHMARK_CAPTURE(seal_bench, unprotected, ProtectionProfile::Unprotected)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(seal_bench, robust, ProtectionProfile::Robust)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(seal_bench, compact, ProtectionProfile::Compact)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(open_bench, unprotected, ProtectionProfile::Unprotected)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(open_bench, robust, ProtectionProfile::Robust)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(open_bench, compact, ProtectionProfile::Compact)->Arg(1024)->Arg(1 << 20);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
