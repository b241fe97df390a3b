// CBOR decoding under limits and an allocation budget, and the round trip: every
// accepted value re-encodes, decodes back to itself, and re-encodes to the same bytes.
#include "fuzz_support.hpp"
#include "quorvelin/value/cbor_codec.hpp"

using namespace quorvelin::value;

namespace {

// Allocation the codec may make for one input; what it charges must stay below.
constexpr std::uint64_t kAllocationLimit = 32 * 1024 * 1024;

class CountingBudget final : public AllocationBudget {
  public:
    bool try_reserve(std::uint64_t bytes) override {
        granted += bytes;
        return true;
    }
    std::uint64_t granted = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    // Small limits reach the limit checks; the first byte picks them.
    StructuredValueLimits limits;
    if (size > 0 && (data[0] & 0x80) != 0) {
        limits = {.bytes = 4096, .depth = 4, .items = 64, .integer_bytes = 16};
    }

    CountingBudget budget;
    auto decoded = decode_structured_value(input, limits, kAllocationLimit, budget);
    FUZZ_CHECK(budget.granted <= kAllocationLimit);
    if (!decoded)
        return 0;

    CountingBudget encode_budget;
    auto encoded = encode_structured_value(*decoded, StructuredValueLimits{}, kAllocationLimit * 4,
                                           encode_budget);
    FUZZ_CHECK(encoded.has_value());

    CountingBudget again_budget;
    auto again = decode_structured_value(*encoded, StructuredValueLimits{}, kAllocationLimit * 4,
                                         again_budget);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *decoded);

    CountingBudget reencode_budget;
    auto reencoded = encode_structured_value(*again, StructuredValueLimits{}, kAllocationLimit * 4,
                                             reencode_budget);
    FUZZ_CHECK(reencoded.has_value() && *reencoded == *encoded);
    return 0;
}
