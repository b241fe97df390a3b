// Canonical keys: the parser accepts exactly the encoder's output, and keys given as
// typed raw bytes (decimal integers, UTF-8 text, bytes) build or fail cleanly.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "quorvelin/core/key/canonical_key.hpp"

using namespace quorvelin::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] < 0xC0) {
        const auto parsed = parse_canonical_key(rest);
        if (!parsed)
            return 0;
        const auto encoded = encode_canonical_key(*parsed);
        FUZZ_CHECK(encoded.has_value());
        FUZZ_CHECK(std::ranges::equal(*encoded, rest));
        return 0;
    }
    // Typed keys: what they build is a canonical key that parses back to the same key.
    const auto key_type = static_cast<KeyType>(data[0] % 3);
    const auto key_spec = static_cast<KeySpec>((data[0] >> 2) % 4);
    const auto built = canonical_key_from_application_key(key_type, key_spec, rest);
    if (!built)
        return 0;
    FUZZ_CHECK(built->key_type == key_type);
    const auto parsed = parse_canonical_key(built->encoded);
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(application_key_type(*parsed) == key_type);
    const auto encoded = encode_canonical_key(*parsed);
    FUZZ_CHECK(encoded.has_value() && *encoded == built->encoded);
    return 0;
}
