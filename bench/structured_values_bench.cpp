// Throughput of the structured-value codecs, each beside a copy of the same bytes (the
// baseline): CBOR decode and encode, JSON parse and canonical writing.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "quorvelin/core/budget/codec_allocation_budget.hpp"
#include "quorvelin/core/json/canonical_json.hpp"
#include "quorvelin/core/json/json_parser.hpp"
#include "quorvelin/value/cbor_codec.hpp"

namespace {

using namespace quorvelin;

// An array of n small objects: {"id": i, "name": "item-i", "score": i / 4, "tags": [1, 2]}.
std::string sample_json(int n) {
    std::string text = "[";
    // The comma goes in front of each object except the first, so n = 0 gives "[]" and n = 2 holds
    // exactly one separator.
    for (int i = 0; i < n; ++i) {
        text += i == 0 ? "" : ",";
        // std::to_string prints a double with six decimals, so i = 1 gives "score":0.250000, and
        // the padding counts towards the text size that the JSON benchmarks report.
        text += "{\"id\":" + std::to_string(i) + ",\"name\":\"item-" + std::to_string(i) +
                "\",\"score\":" + std::to_string(i / 4.0) + ",\"tags\":[1,2]}";
    }
    return text + "]";
}

std::vector<std::uint8_t> sample_cbor(int n) {
    // The same shape as sample_json, built directly.
    value::StructuredValue::Array items;
    for (int i = 0; i < n; ++i) {
        value::StructuredValue::Map entries;
        entries.push_back({value::StructuredValue::text("id"),
                           value::StructuredValue::unsigned_integer(static_cast<unsigned>(i))});
        entries.push_back({value::StructuredValue::text("name"),
                           value::StructuredValue::text("item-" + std::to_string(i))});
        // The score is one fixed bit pattern in every object, not i / 4 as in sample_json, so the
        // two samples agree in shape but not in values.
        entries.push_back(
            {value::StructuredValue::text("score"),
             value::StructuredValue::floating(0x3FF8000000000000, value::FloatWidth::Bits64)});
        value::StructuredValue::Array tags;
        tags.push_back(value::StructuredValue::unsigned_integer(1));
        tags.push_back(value::StructuredValue::unsigned_integer(2));
        entries.push_back(
            {value::StructuredValue::text("tags"), value::StructuredValue::array(std::move(tags))});
        items.push_back(value::StructuredValue::map(std::move(entries)));
    }
    value::UnboundedAllocationBudget unbounded;
    // BM_CborDecode and BM_CborEncode repeat these four limits. Keep them in step: a decoder held
    // to tighter limits than the sample was encoded under could refuse it, and the loop would then
    // time a refusal.
    return value::encode_structured_value(value::StructuredValue::array(std::move(items)),
                                          {1ULL << 30, 128, 10'000'000, 8}, 1ULL << 34, unbounded)
        .value();
}

// Both samples and both copy baselines take their size from this, so a baseline always copies as
// many bytes as the codecs beside it read.
constexpr int kItems = 10'000;

void copy_baseline(benchmark::State& state, std::size_t size) {
    std::vector<char> source(size, 'x');
    for (auto _ : state) {
        // A new vector per iteration puts allocation and release into the baseline along with the
        // copy itself.
        std::vector<char> copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_CopyCborSizedBuffer(benchmark::State& state) {
    // Only the length of the sample matters here; the bytes copied are filler.
    copy_baseline(state, sample_cbor(kItems).size());
}

void BM_CopyJsonSizedBuffer(benchmark::State& state) {
    copy_baseline(state, sample_json(kItems).size());
}

void BM_CborDecode(benchmark::State& state) {
    const auto input = sample_cbor(kItems);
    // One budget serves all iterations and is created outside the timed loop.
    auto budget = core::new_request_budget(1ULL << 34);
    for (auto _ : state) {
        // A fresh list per iteration starts empty, so nothing left in it by an earlier iteration
        // carries over. Being declared first, it is also destroyed last, after the decoded value
        // and the allocation budget that was given it.
        std::vector<core::RequestBudgetReservation> reservations;
        core::CodecAllocationBudget allocation(budget, 1ULL << 30, reservations);
        auto decoded = value::decode_structured_value(input, {1ULL << 30, 128, 10'000'000, 8},
                                                      1ULL << 34, allocation);
        benchmark::DoNotOptimize(decoded.has_value());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_CborEncode(benchmark::State& state) {
    const auto input = sample_cbor(kItems);
    value::UnboundedAllocationBudget unbounded;
    const value::StructuredValueLimits limits{1ULL << 30, 128, 10'000'000, 8};
    // Decoding once ahead of the loop leaves only encoding to be timed.
    const auto tree = value::decode_structured_value(input, limits, 1ULL << 34, unbounded).value();
    auto budget = core::new_request_budget(1ULL << 34);
    for (auto _ : state) {
        std::vector<core::RequestBudgetReservation> reservations;
        core::CodecAllocationBudget allocation(budget, 1ULL << 30, reservations);
        auto encoded = value::encode_structured_value(tree, limits, 1ULL << 34, allocation);
        benchmark::DoNotOptimize(encoded.has_value());
    }
    // The rate counts the bytes the tree was decoded from, which gives encode and decode the same
    // denominator.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_JsonParse(benchmark::State& state) {
    const auto text = sample_json(kItems);
    auto budget = core::new_request_budget(1ULL << 34);
    for (auto _ : state) {
        // The parsed value is destroyed at the end of each iteration, so tearing it down is part
        // of the measured time.
        auto parsed = core::parse_json_value(text, {}, budget);
        benchmark::DoNotOptimize(parsed.has_value());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CanonicalJson(benchmark::State& state) {
    const auto text = sample_json(kItems);
    auto budget = core::new_request_budget(1ULL << 34);
    auto parsed = core::parse_json_value(text, {}, budget).value();
    for (auto _ : state) {
        auto encoded = core::encode_canonical_json(parsed.value, {}, budget);
        benchmark::DoNotOptimize(encoded.has_value());
    }
    // The bytes counted are those of the source text, not of the canonical output, whose numbers
    // may be spelled differently.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

// Benchmarks run in the order of registration, which puts each copy baseline directly ahead of the
// codecs it is compared with.
BENCHMARK(BM_CopyCborSizedBuffer);
BENCHMARK(BM_CborDecode);
BENCHMARK(BM_CborEncode);
BENCHMARK(BM_CopyJsonSizedBuffer);
BENCHMARK(BM_JsonParse);
BENCHMARK(BM_CanonicalJson);

BENCHMARK_MAIN();
