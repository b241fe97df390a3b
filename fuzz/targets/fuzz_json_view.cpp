// The JSON view in both directions. A parsed JSON tree becomes a structured value whose
// view is the tree again; a decoded CBOR value that has a view gives, through the
// structured form of that view, the same view.
#include "fuzz_support.hpp"
#include "quorvelin/core/json/json_parser.hpp"
#include "quorvelin/core/json/json_view.hpp"
#include "quorvelin/value/cbor_codec.hpp"

using namespace quorvelin::core;
using quorvelin::value::StructuredValue;

namespace {

constexpr std::uint64_t kBudgetBytes = 64 * 1024 * 1024;
// Both directions use the same depth, so a tree that fit while it became a structured value must
// also fit on the way back.
constexpr std::uint64_t kDepth = 128;
constexpr std::uint64_t kItems = 1'000'000;

void from_json(std::span<const std::uint8_t> text, const std::shared_ptr<RequestBudget>& budget) {
    auto parsed = parse_json_value(text, ValueCodecLimits{}, budget);
    if (!parsed)
        return;
    // Holds a share of the request budget, and is a local so that it is gone before the entry
    // point checks that nothing stays reserved.
    ConversionBudget conversion{budget, ValueCodecLimits{}, {}};
    FUZZ_CHECK(validate_json_value(parsed->value, ValueCodecLimits{}, budget).has_value());
    auto structured = json_view_to_structured_value(parsed->value, kDepth, kItems, conversion);
    if (!structured)
        return;
    auto view = structured_value_to_json_view(*structured, kDepth, conversion);
    // The outer result tells failure, the inner one whether the value has a view. A value made
    // from a JSON tree must pass both.
    FUZZ_CHECK(view.has_value() && view->has_value());
    FUZZ_CHECK(**view == parsed->value);
}

void from_cbor(std::span<const std::uint8_t> bytes, const std::shared_ptr<RequestBudget>& budget) {
    quorvelin::value::UnboundedAllocationBudget allocation;
    auto decoded = quorvelin::value::decode_structured_value(
        bytes, quorvelin::value::StructuredValueLimits{}, kBudgetBytes, allocation);
    if (!decoded)
        return;
    ConversionBudget conversion{budget, ValueCodecLimits{}, {}};
    auto view = structured_value_to_json_view(*decoded, kDepth, conversion);
    if (!view || !view->has_value())
        return;
    auto structured = json_view_to_structured_value(**view, kDepth, kItems, conversion);
    if (!structured)
        return;
    auto again = structured_value_to_json_view(*structured, kDepth, conversion);
    FUZZ_CHECK(again.has_value() && again->has_value());
    // Compares view with view, not the decoded value with the rebuilt one, because the property
    // under test is about the views alone.
    FUZZ_CHECK(**again == **view);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the direction by its low bit and is not part of the document: 0x02
    // sends the rest to from_json, 0x03 to from_cbor. An empty input has no such byte, hence the
    // early return.
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const auto budget = new_request_budget(kBudgetBytes);
    if ((data[0] & 1) == 0)
        from_json(rest, budget);
    else
        from_cbor(rest, budget);
    FUZZ_CHECK(budget->reserved() == 0);
    return 0;
}
