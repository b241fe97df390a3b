// vu128 integers and the response header: any bytes give a value, "incomplete" or an
// error, and what is accepted is exactly what the encoder writes.
#include <cstring>

#include "fuzz_support.hpp"
#include "quorvelin/protocol/response_header.hpp"
#include "quorvelin/protocol/vu128.hpp"

using namespace quorvelin::protocol;

namespace {

void check_vu128(std::span<const std::uint8_t> input) {
    const auto decoded = decode_vu128(input, "fuzzed integer");
    if (!decoded || !decoded->has_value())
        return;
    const auto [value, length] = **decoded;
    FUZZ_CHECK(length >= 1 && length <= input.size() && length <= VU128_MAX_LEN);
    const auto encoded = encode_vu128(value);
    // Canonical: the one encoding of the value, so a re-encoding gives the same bytes.
    FUZZ_CHECK(encoded.length == length);
    FUZZ_CHECK(std::memcmp(encoded.bytes.data(), input.data(), length) == 0);
    // A prefix of a complete integer is incomplete, never a different value.
    for (std::size_t cut = 0; cut < length; ++cut) {
        const auto shorter = decode_vu128(input.first(cut), "fuzzed integer");
        FUZZ_CHECK(shorter && !shorter->has_value());
    }
}

void check_header(std::span<const std::uint8_t> input) {
    const auto parsed = parse_response_header(input);
    if (!parsed || !parsed->has_value())
        return;
    const ResponseHeader& header = **parsed;
    FUZZ_CHECK(header.header_length >= 1 && header.header_length <= input.size());
    FUZZ_CHECK(header.header_length <= RESPONSE_HEADER_MAX_LEN);
    FUZZ_CHECK(header.payload_length <= MAX_PAYLOAD_LEN);
    // The byte-at-a-time buffer takes exactly the header's bytes, and the header parsed
    // from them alone is the same.
    ResponseHeaderBuffer buffer;
    for (std::size_t i = 0; i < header.header_length; ++i)
        FUZZ_CHECK(buffer.push(input[i]).has_value());
    const auto again = parse_response_header(buffer.bytes());
    FUZZ_CHECK(again && again->has_value() && **again == header);
    for (std::size_t cut = 0; cut < header.header_length; ++cut) {
        const auto shorter = parse_response_header(input.first(cut));
        FUZZ_CHECK(shorter && !shorter->has_value());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_vu128(input);
    check_header(input);
    return 0;
}
