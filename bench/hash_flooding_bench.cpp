// Hash flooding: decoding a CBOR map and parsing a JSON object whose 65,536 keys share one
// digest of the standard library's string hash, beside the same with random keys of the same
// length (the baseline). Prints crafted / random time per input byte (the crafted JSON text
// is longer: its names need escapes) and fails above MAX_RATIO.

#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "../tests/value/stdlib_hash_collisions.hpp"
#include "quorvelin/core/budget/codec_allocation_budget.hpp"
#include "quorvelin/core/json/json_parser.hpp"
#include "quorvelin/value/cbor_codec.hpp"

namespace {

using namespace quorvelin;

constexpr int KEY_BITS = 16;  // 2^16 keys of 256 bytes: about 17 MB
// The limit applies to time per input byte, not per document, so the longer crafted JSON text is
// not counted against the parser.
constexpr double MAX_RATIO = 3.0;
constexpr value::StructuredValueLimits LIMITS{1ULL << 30, 128, 10'000'000, 1 << 20};

const std::vector<std::string>& keys(bool crafted) {
    // Both sets are built on the first call, whichever one is asked for, and then kept until the
    // program ends. The returned reference therefore stays valid, and the benchmarks share the
    // same keys.
    static const auto colliding = test_support::colliding_keys(KEY_BITS);
    static const auto random = test_support::random_keys(KEY_BITS);
    return crafted ? colliding : random;
}

std::vector<std::uint8_t> cbor_map(bool crafted) {
    value::StructuredValue::Map entries;
    for (const auto& key : keys(crafted)) {
        // Null values keep the map's cost almost entirely in its keys.
        entries.push_back({value::StructuredValue::text(key), value::StructuredValue::null()});
    }
    value::UnboundedAllocationBudget unbounded;
    return value::encode_structured_value(value::StructuredValue::map(std::move(entries)), LIMITS,
                                          1ULL << 34, unbounded)
        .value();
}

std::string json_object(bool crafted) {
    std::string text = "{";
    for (const auto& key : keys(crafted)) {
        text += test_support::json_quoted(key) + ":0,";
    }
    // Every member was written with a comma after it, so the last comma is overwritten:
    // {"a":0,"b":0, becomes {"a":0,"b":0}.
    text.back() = '}';
    return text;
}

// Argument 0: random keys; 1: crafted keys.
void BM_CborDecodeMap(benchmark::State& state) {
    // Building the input happens before the timed loop and is not part of the result.
    const auto input = cbor_map(state.range(0) == 1);
    auto budget = core::new_request_budget(1ULL << 34);
    for (auto _ : state) {
        // New for each iteration, so no reservations pile up in this vector from one decode to the
        // next.
        std::vector<core::RequestBudgetReservation> reservations;
        core::CodecAllocationBudget allocation(budget, 1ULL << 30, reservations);
        auto decoded = value::decode_structured_value(input, LIMITS, 1ULL << 34, allocation);
        if (!decoded) {
            // The library requires leaving the loop after an error is reported, hence the break.
            state.SkipWithError("decode failed");
            break;
        }
    }
    // This is what makes the library report bytes_per_second, the counter RatioReporter reads.
    // Without it the benchmark would get no ratio and could not fail.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_JsonParseObject(benchmark::State& state) {
    const auto text = json_object(state.range(0) == 1);
    auto budget = core::new_request_budget(1ULL << 34);
    core::ValueCodecLimits limits;
    // Raises this one limit to 1 GiB for the large input; the others keep their defaults.
    limits.max_expanded_payload_bytes = 1ULL << 30;
    for (auto _ : state) {
        auto parsed = core::parse_json_value(text, limits, budget);
        if (!parsed) {
            state.SkipWithError("parse failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The arguments end up in the run names as "/0" and "/1", which RatioReporter uses to pair random
// with crafted keys.
BENCHMARK(BM_CborDecodeMap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParseObject)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Prints crafted / random time per input byte for each benchmark and remembers whether any
// exceeded MAX_RATIO.
class RatioReporter final : public benchmark::ConsoleReporter {
  public:
    // Lets the base class print its usual table, then stores each run's time per byte. Runs
    // without a positive rate, such as failed ones, are left out.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto name = run.benchmark_name();
            const auto slash = name.find('/');
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end() && rate->second.value > 0) {
                // "BM_CborDecodeMap/1" is stored under "BM_CborDecodeMap" and then "1". A rate of
                // 2e9 bytes per second becomes 5e-10 seconds per byte.
                byte_times_[name.substr(0, slash)][name.substr(slash + 1)] = 1 / rate->second.value;
            }
        }
    }
    // The ratios wait until here because the two runs of a benchmark are reported one after the
    // other.
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [name, times] : byte_times_) {
            const auto random = times.find("0");
            const auto crafted = times.find("1");
            // If just one of the pair ran, for example because of a filter, there is nothing to
            // compare, and the benchmark neither prints a ratio nor fails.
            if (random == times.end() || crafted == times.end() || random->second <= 0) {
                continue;
            }
            const double ratio = crafted->second / random->second;
            std::cout << name << ": crafted keys / random keys, per byte = " << ratio << '\n';
            // Once set, the flag stays set, so a later good ratio cannot hide an earlier bad one.
            // A ratio of exactly 3.0 still passes.
            failed_ = failed_ || ratio > MAX_RATIO;
        }
    }
    bool failed() const { return failed_; }

  private:
    std::map<std::string, std::map<std::string, double>> byte_times_;
    bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Meaningful only after the run above, which calls Finalize and so sets the flag.
    if (reporter.failed()) {
        std::cout << "crafted keys cost more than " << MAX_RATIO << " times random ones\n";
        return 1;
    }
    return 0;
}
