/*
 * Checks how a response header is decoded from bytes, and how header and body bytes become a
 * response frame. A header goes byte by byte into a small buffer; incoming_frame_new then compares
 * the length it declares with the bytes supplied, and finish_response_frame consumes the frame to
 * yield request ID, status and payload. Failures come back as values, checked both as typed errors
 * and as formatted text, so changing either breaks a test. Item ID size limits are covered at the
 * end.
 */
#include "quorvelin/protocol/response_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/protocol/response_header.hpp"
#include "quorvelin/protocol/wire_item_id.hpp"

namespace quorvelin::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions can only return from void
// functions. A refused byte is therefore reported, but the loop goes on.
ResponseHeaderBuffer buffer_of(const Bytes& bytes) {
    ResponseHeaderBuffer buffer;
    for (auto b : bytes)
        EXPECT_TRUE(buffer.push(b).has_value());
    return buffer;
}

TEST(ResponseHeader, ParsesCompleteHeaders) {
    struct Case {
        Bytes bytes;
        ResponseHeader header;
    };
    // Expected fields are status, request ID, payload length and header length. In the second row
    // 0x80 0x02 decodes to 0 + 2 * 64 = 128, and the header ends after 4 bytes, so the trailing
    // 0xFF is left unread. In the third, E0 00 00 40 gives 0x400000 * 16 = 67108864, the largest
    // accepted payload.
    const Case cases[] = {
        {{0x00, 0x05, 0x00}, {ResponseStatus::Ok, 5, 0, 3}},
        {{0x8B, 0x80, 0x02, 0x04, 0xFF}, {ResponseStatus::NamespaceNotEmpty, 128, 4, 4}},
        {{0x01, 0x00, 0xE0, 0x00, 0x00, 0x40}, {ResponseStatus::NotFound, 0, 67108864, 6}},
    };
    for (const auto& [bytes, expected] : cases) {
        const auto parsed = parse_response_header(bytes);
        ASSERT_TRUE(parsed.has_value());
        ASSERT_TRUE(parsed->has_value());
        EXPECT_EQ(**parsed, expected);
    }
}

TEST(ResponseHeader, ReportsIncompleteAndErrors) {
    // Running out of bytes is not an error: the outer result succeeds and the inner optional is
    // empty. In the last input 0xC0 announces a three-byte integer, but only two of its bytes are
    // present.
    for (const Bytes& partial :
         {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x05}, Bytes{0x00, 0xC0, 0x00}}) {
        const auto parsed = parse_response_header(partial);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_FALSE(parsed->has_value());
    }
    struct Case {
        Bytes bytes;
        std::string text;
    };
    // Errors are reported as soon as the bytes prove them, so a lone bad status is not treated as
    // incomplete. 0x80 0x00 spends two bytes on 0, which fits in one. 0xF9 announces more bytes
    // than a 64-bit value needs and is refused from that prefix alone. 0xE1 adds 1 to the payload
    // limit.
    const Case cases[] = {
        {{0x07}, "unknown status 0x07"},
        {{0x8C}, "unknown status 0x8c"},
        {{0x7F, 0x00, 0x00}, "unknown status 0x7f"},
        {{0x00, 0x80, 0x00}, "response request ID uses a non-canonical vu128 encoding"},
        {{0x00, 0xF9}, "response request ID exceeds the supported 64-bit vu128 range"},
        {{0x00, 0x01, 0xFF}, "response payload length exceeds the supported 64-bit vu128 range"},
        {{0x00, 0x01, 0xE1, 0x00, 0x00, 0x40},
         "value is too large: 67108865 bytes exceeds 67108864"},
    };
    for (const auto& [bytes, text] : cases) {
        const auto parsed = parse_response_header(bytes);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(fmt_protocol_error(parsed.error()), text);
    }
    const auto too_large = parse_response_header(Bytes{0x00, 0x01, 0xE1, 0x00, 0x00, 0x40});
    // ValueTooLarge takes the actual size first and the limit second, the reverse of FrameLength,
    // which puts the expected length first.
    EXPECT_EQ(too_large.error(), ProtocolError(protocol_errors::ValueTooLarge{67108865, 67108864}));
}

TEST(ResponseHeaderBuffer, HoldsAtMostNineteenBytes) {
    ResponseHeaderBuffer buffer;
    // Nineteen is one status byte plus two integers of at most nine bytes each, a prefix and eight
    // value bytes.
    for (int i = 0; i < 19; ++i)
        ASSERT_TRUE(buffer.push(0x01).has_value());
    const auto refused = buffer.push(0x02);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProtocolError(protocol_errors::FrameLength{19, 20}));
    // The refused push leaves the stored length unchanged.
    EXPECT_EQ(buffer.len(), 19u);
}

TEST(IncomingFrame, CompletesIntoResponseFrame) {
    auto empty = incoming_frame_new(buffer_of({0x00, 0x05, 0x00}), {});
    ASSERT_TRUE(empty.has_value());
    // The frame is moved in, so it must not be used after completion.
    auto finished = finish_response_frame(std::move(*empty));
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->request_id, 5u);
    EXPECT_EQ(finished->status, ResponseStatus::Ok);
    EXPECT_TRUE(finished->payload.empty());

    auto full = incoming_frame_new(buffer_of({0x03, 0x07, 0x03}), Bytes{1, 2, 3});
    ASSERT_TRUE(full.has_value());
    auto done = finish_response_frame(std::move(*full));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(done->status, ResponseStatus::Replaced);
}

TEST(IncomingFrame, RejectsMismatchedLengths) {
    struct Case {
        Bytes header;
        Bytes body;
        ProtocolError error;
        std::string text;
    };
    // Lengths count header and body together: a 3-byte header declaring 4 payload bytes expects 7,
    // and 3 body bytes give 6. A spare byte in the header buffer also counts, hence 4 against 3 in
    // the fourth row. An incomplete header reports the 3-byte minimum instead.
    const Case cases[] = {
        {{0x00, 0x05},
         {},
         protocol_errors::FrameTooShort{3, 2},
         "frame is too short: expected at least 3 bytes, got 2"},
        {{},
         {},
         protocol_errors::FrameTooShort{3, 0},
         "frame is too short: expected at least 3 bytes, got 0"},
        {{0x00, 0x05, 0x04},
         {1, 2, 3},
         protocol_errors::FrameLength{7, 6},
         "frame length does not match header: expected 7 bytes, got 6"},
        {{0x00, 0x05, 0x00, 0x00},
         {},
         protocol_errors::FrameLength{3, 4},
         "frame length does not match header: expected 3 bytes, got 4"},
        {{0x00, 0x05, 0x01},
         {1, 2},
         protocol_errors::FrameLength{4, 5},
         "frame length does not match header: expected 4 bytes, got 5"},
        {{0x8C, 0x05, 0x00}, {}, protocol_errors::UnknownStatus{0x8C}, "unknown status 0x8c"},
    };
    for (const auto& c : cases) {
        const auto frame = incoming_frame_new(buffer_of(c.header), c.body);
        ASSERT_FALSE(frame.has_value()) << c.text;
        EXPECT_EQ(frame.error(), c.error);
        EXPECT_EQ(fmt_protocol_error(frame.error()), c.text);
    }
}

TEST(WireItemId, AcceptsUpToThirtyTwoBytes) {
    for (std::size_t n : {0u, 1u, 32u}) {
        const Bytes bytes(n, 0xAB);
        const auto id = wire_item_id_from_bytes(bytes);
        ASSERT_TRUE(id.has_value());
        // begin and end come from separate calls, so both must point into the storage of the same
        // id.
        EXPECT_EQ(Bytes(wire_item_id_bytes(*id).begin(), wire_item_id_bytes(*id).end()), bytes);
    }
    const auto refused = wire_item_id_from_bytes(Bytes(33, 0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProtocolError(protocol_errors::InvalidItemIdLength{32, 33}));
    EXPECT_EQ(fmt_protocol_error(refused.error()), "item ID has 33 bytes; maximum is 32");
}

}  // namespace
}  // namespace quorvelin::protocol
