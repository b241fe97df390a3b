// Response frame completion: a header buffer, a body and further body segments of any
// sizes either complete into exactly the frame their header announces or fail.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <vector>

#include "fuzz_support.hpp"
#include "quorvelin/protocol/response_frame.hpp"

using namespace quorvelin::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);

    ResponseHeaderBuffer header;
    const auto header_length =
        input.ConsumeIntegralInRange<std::size_t>(0, RESPONSE_HEADER_MAX_LEN + 1);
    for (std::size_t i = 0; i < header_length; ++i) {
        const auto pushed = header.push(input.ConsumeIntegral<std::uint8_t>());
        FUZZ_CHECK(pushed.has_value() == (i < RESPONSE_HEADER_MAX_LEN));
    }
    const auto body_length = input.ConsumeIntegralInRange<std::size_t>(0, 4096);
    std::vector<std::uint8_t> body = input.ConsumeBytes<std::uint8_t>(body_length);
    std::vector<std::uint8_t> expected = body;

    auto frame = incoming_frame_new(header, std::move(body));
    const auto parsed = parse_response_header(header.bytes());
    if (!frame) {
        // Refused only when the header is bad or the body is not the whole payload.
        FUZZ_CHECK(!parsed || !parsed->has_value() || (*parsed)->header_length != header.len() ||
                   (*parsed)->payload_length != expected.size());
        return 0;
    }
    FUZZ_CHECK(parsed && parsed->has_value());
    const ResponseHeader announced = **parsed;

    // Further segments, each a range of a buffer of its own.
    const auto segment_count = input.ConsumeIntegralInRange<std::size_t>(0, 12);
    for (std::size_t i = 0; i < segment_count && input.remaining_bytes() > 0; ++i) {
        auto buffer =
            input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
        const auto start = input.ConsumeIntegralInRange<std::size_t>(0, buffer.size());
        const auto end = input.ConsumeIntegralInRange<std::size_t>(start, buffer.size());
        expected.insert(expected.end(), buffer.begin() + static_cast<std::ptrdiff_t>(start),
                        buffer.begin() + static_cast<std::ptrdiff_t>(end));
        frame->add_body_segment(
            input.ConsumeBool()
                ? Segment::owned_range(std::move(buffer), start, end)
                : Segment::from_slice(std::span(buffer).subspan(start, end - start)));
    }

    const auto finished = finish_response_frame(std::move(*frame));
    if (expected.size() != announced.payload_length) {
        FUZZ_CHECK(!finished);
        return 0;
    }
    FUZZ_CHECK(finished.has_value());
    FUZZ_CHECK(finished->payload == expected);
    FUZZ_CHECK(finished->request_id == announced.request_id);
    FUZZ_CHECK(finished->status == announced.status);
    return 0;
}
