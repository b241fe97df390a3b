// Strict JSON parsing and the canonical writer: canonical text parses back to the same
// tree, is its own canonical form, and every reservation is given back at the end.
#include "fuzz_support.hpp"
#include "quorvelin/core/json/canonical_json.hpp"
#include "quorvelin/core/json/json_parser.hpp"

using namespace quorvelin::core;

namespace {

constexpr std::uint64_t kBudgetBytes = 64 * 1024 * 1024;

void round_trip(std::span<const std::uint8_t> text, const ValueCodecLimits& limits,
                const std::shared_ptr<RequestBudget>& budget) {
    auto parsed = parse_json_value(text, limits, budget);
    if (!parsed)
        return;
    auto canonical = encode_canonical_json(parsed->value, limits, budget);
    if (!canonical)
        return;  // a limit or the budget, both counted before writing
    auto reparsed = parse_json_value(canonical->text, limits, budget);
    FUZZ_CHECK(reparsed.has_value());
    // The writer sorted the first tree's members in place.
    FUZZ_CHECK(reparsed->value == parsed->value);
    auto again = encode_canonical_json(reparsed->value, limits, budget);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->text == canonical->text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> text(data, size);
    ValueCodecLimits limits;
    if (size > 0 && data[0] == ' ') {
        // A leading space keeps the document valid and picks small limits.
        limits.max_structured_depth = 3;
        limits.max_structured_items = 20;
        limits.max_expanded_payload_bytes = 256;
    }
    const auto budget = new_request_budget(kBudgetBytes);
    round_trip(text, limits, budget);
    FUZZ_CHECK(budget->reserved() == 0);

    // The reader without the value format's rules.
    (void)read_json_document(text);
    return 0;
}
