// Namespace descriptors: any bytes decode or fail without allocating, and a descriptor
// accepted is exactly what encoding it gives back.
#include "fuzz_support.hpp"
#include "quorvelin/core/namespace/namespace_descriptor.hpp"

using namespace quorvelin::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto decoded = decode_namespace_descriptor(input);
    if (!decoded)
        return 0;
    const auto encoded = encode_namespace_descriptor(*decoded);
    FUZZ_CHECK(encoded.has_value());
    FUZZ_CHECK(std::ranges::equal(*encoded, input));
    const auto policy = encode_namespace_policy(decoded->policy);
    FUZZ_CHECK(policy.has_value());
    FUZZ_CHECK(std::ranges::equal(*policy, input.subspan(NAMESPACE_DESCRIPTOR_FIXED_BYTES)));
    return 0;
}
