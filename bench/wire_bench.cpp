// Request encoding against a contiguous-copy baseline. The encoder carries a SET value as
// a segment of the frame, so its cost should stay flat as the value grows, while a
// contiguous frame pays for a copy of every value byte.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvelin/protocol/request_encoder.hpp"
#include "quorvelin/protocol/request_layouts.hpp"

namespace {

using namespace quorvelin;

// The caller's value, lent to the frame without copying.
class SharedValue final : public protocol::StableByteOwner {
  public:
    explicit SharedValue(std::size_t size) : bytes_(size, 0x5A) {}
    std::span<const std::uint8_t> bytes() const override { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

protocol::Segment word(std::string_view text) {
    return protocol::Segment::from_slice(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

protocol::Segment big_endian(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it, value >>= 8)
        *it = value & 0xFF;
    return protocol::Segment::from_slice(bytes);
}

// What a contiguous frame costs: every value byte copied behind the header.
void BM_ContiguousCopyBaseline(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const SharedValue value(size);
    std::vector<std::uint8_t> frame(size + 70);
    for (auto _ : state) {
        std::memcpy(frame.data() + 70, value.bytes().data(), size);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A whole SET frame: fields, planning, header assembly and the value as a segment.
void BM_EncodeSet(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto value = std::make_shared<const SharedValue>(size);
    const std::vector<std::uint8_t> item(32, 7);
    const auto& layout = protocol::REQUEST_LAYOUTS[3];
    std::uint64_t request_id = 1;
    for (auto _ : state) {
        std::array<std::optional<protocol::Segment>, 7> fields{};
        fields[0] = big_endian(42);
        fields[1] = protocol::Segment::from_slice(item);
        fields[2] = protocol::Segment::shared_owner(value, 0, size);
        fields[3] = word("if_absent");
        fields[4] = word("explicit_ttl");
        fields[5] = word("evictable");
        fields[6] = big_endian(60000);
        auto frame = protocol::encode_request_with_layout(request_id++, 3, layout, fields);
        benchmark::DoNotOptimize(frame->total_length());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ContiguousCopyBaseline)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_EncodeSet)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);

// Prints each encoding time as a ratio of the baseline of the same value size.
class RatioReporter final : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto name = run.benchmark_name();
            const auto slash = name.find('/');
            const auto size = slash == std::string::npos ? std::string() : name.substr(slash);
            times_[name.substr(0, slash)][size] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto& baseline = times_["BM_ContiguousCopyBaseline"];
        for (const auto& [size, time] : times_["BM_EncodeSet"]) {
            const auto base = baseline.find(size);
            if (base == baseline.end() || base->second <= 0)
                continue;
            std::cout << "encode SET" << size << " / contiguous copy" << size << " = "
                      << time / base->second << '\n';
        }
    }

  private:
    std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
