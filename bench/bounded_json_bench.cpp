// Rendering a structured result of up to 64 MiB as canonical JSON into the bounded output
// (every piece limit-checked and charged to the budget, held in one growing reservation)
// against the same writer appending into a plain std::string. The per-MiB time staying
// flat from 1 to 64 MiB shows that the output grows its buffer linearly.
//
//     ./dev run -- build/release/bench/bounded_json_bench [--quick]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "bench_arguments.hpp"
#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/json/canonical_json.hpp"
#include "quorvelin/native/records/bounded_json_output.hpp"
#include "quorvelin/native/records/native_result.hpp"

namespace {

using namespace quorvelin;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MIB = 1 << 20;
constexpr std::size_t STRING_BYTES = 61;  // each element: quote, text, quote, comma

// An array of strings whose canonical text is exactly `bytes` long: 4 pieces per element.
core::JsonValue document_of(std::uint64_t bytes) {
    const std::uint64_t element = STRING_BYTES + 3;
    const std::uint64_t count = (bytes - 1) / element;
    const std::uint64_t pad = (bytes - 1) % element;
    core::JsonValue::Array items;
    items.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        items.push_back(core::JsonValue::string(std::string(
            STRING_BYTES + (i + 1 == count ? pad : 0), static_cast<char>('a' + i % 26))));
    }
    return core::JsonValue::array(std::move(items));
}

class StringOutput final : public core::JsonOutput {
  public:
    std::expected<void, core::ValueError> write(std::string_view bytes) override {
        text.append(bytes);
        return {};
    }
    std::string text;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of `rounds`, alternating the two sides so both see the same machine load.
void run(std::uint64_t bytes, int rounds) {
    core::JsonValue document = document_of(bytes);
    double ours = 1e30;
    double reference = 1e30;
    for (int round = 0; round < rounds; ++round) {
        {
            // What structured_value_result does, short of consuming (and dropping) the tree.
            auto budget = core::new_request_budget(bytes);
            const auto start = Clock::now();
            native::BoundedJsonOutput output({}, budget);
            const bool rendered = core::write_canonical_json(document, 128, output).has_value();
            auto [text, reservations] = std::move(output).into_text_and_reservations();
            native::NativeResult result = native::value_result(std::move(text));
            result.budget_reservations = std::move(reservations);
            ours = std::min(ours, seconds_since(start));
            if (!rendered || result.data.size() != bytes || budget->reserved() != bytes) {
                std::fprintf(stderr, "rendering failed\n");
                std::exit(1);
            }
        }
        {
            const auto start = Clock::now();
            StringOutput output;
            if (!core::write_canonical_json(document, 128, output) || output.text.size() != bytes) {
                std::fprintf(stderr, "reference rendering failed\n");
                std::exit(1);
            }
            reference = std::min(reference, seconds_since(start));
        }
    }
    const double mib = static_cast<double>(bytes) / MIB;
    std::printf("| %6.0f MiB | %10.2f ms | %8.2f ms/MiB | %10.2f ms | %8.2f ms/MiB | %5.2f |\n",
                mib, ours * 1e3, ours * 1e3 / mib, reference * 1e3, reference * 1e3 / mib,
                ours / reference);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    if (!quorvelin::bench::parse_arguments(argc, argv, "[--quick]", {{"--quick", &quick}}))
        return 2;
    const int rounds = quick ? 2 : 5;
    std::printf(
        "Canonical JSON into the bounded output (ours) against a plain std::string "
        "(reference), best of %d; ratio ours / reference (lower is better for us)\n\n",
        rounds);
    std::printf(
        "| size       |    ours       |   ours per MiB  |  reference    |  ref. per MiB   | ratio "
        "|\n");
    std::printf(
        "|------------|---------------|-----------------|---------------|-----------------|-------|"
        "\n");
    for (std::uint64_t size : {1 * MIB, 16 * MIB, 64 * MIB}) {
        run(size, rounds);
    }
    return 0;
}
