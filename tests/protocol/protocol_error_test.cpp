/*
 * Pins the wording and numbering of protocol errors and the mapping between status bytes and their
 * names. An error is built from a payload struct, which settles its kind, and two formatters turn
 * it into a sentence for people and a structured diagnostic. The status half walks the whole byte
 * range through the parser and back.
 */
#include "quorvelin/protocol/protocol_error.hpp"

#include <gtest/gtest.h>

#include "quorvelin/protocol/response_status.hpp"

namespace quorvelin::protocol {
namespace {

namespace pe = protocol_errors;

TEST(ProtocolError, KindsTextsAndDiagnosticsInOrder) {
    struct Case {
        ProtocolError error;
        ProtocolErrorKind kind;
        const char* text;
        const char* diagnostic;
    };
    // A row's position is its kind's numeric value, so a new kind must be added at the matching
    // place. The two forms differ in more than wording: opcode 0x0A reads 0x0a in the text but 10
    // in the diagnostic. Payload order can differ from the sentence too: the item ID error holds
    // maximum 32 and then actual 40, while the text names 40 first.
    const Case cases[] = {
        {pe::UnknownOpcode{0x0A}, ProtocolErrorKind::UnknownOpcode, "unknown opcode 0x0a",
         "UnknownOpcode(10)"},
        {pe::UnknownStatus{0x07}, ProtocolErrorKind::UnknownStatus, "unknown status 0x07",
         "UnknownStatus(7)"},
        {pe::FrameTooShort{3, 2}, ProtocolErrorKind::FrameTooShort,
         "frame is too short: expected at least 3 bytes, got 2",
         "FrameTooShort { expected: 3, actual: 2 }"},
        {pe::FrameLength{7, 6}, ProtocolErrorKind::FrameLength,
         "frame length does not match header: expected 7 bytes, got 6",
         "FrameLength { expected: 7, actual: 6 }"},
        {pe::FrameLengthOverflow{}, ProtocolErrorKind::FrameLengthOverflow, "frame length overflow",
         "FrameLengthOverflow"},
        {pe::NonCanonicalVaruint{"ttl"}, ProtocolErrorKind::NonCanonicalVaruint,
         "ttl uses a non-canonical vu128 encoding", "NonCanonicalVaruint { context: \"ttl\" }"},
        {pe::VaruintOverflow{"ttl"}, ProtocolErrorKind::VaruintOverflow,
         "ttl exceeds the supported 64-bit vu128 range", "VaruintOverflow { context: \"ttl\" }"},
        {pe::ValueTooLarge{5, 4}, ProtocolErrorKind::ValueTooLarge,
         "value is too large: 5 bytes exceeds 4", "ValueTooLarge { size: 5, maximum: 4 }"},
        {pe::InvalidItemIdLength{32, 40}, ProtocolErrorKind::InvalidItemIdLength,
         "item ID has 40 bytes; maximum is 32", "InvalidItemIdLength { maximum: 32, actual: 40 }"},
        {pe::InvalidRequestPackedBits{9}, ProtocolErrorKind::InvalidRequestPackedBits,
         "request packed byte at offset 9 violates its bit contract",
         "InvalidRequestPackedBits { offset: 9 }"},
        {pe::RequestConstantMismatch{2}, ProtocolErrorKind::RequestConstantMismatch,
         "request constant does not match at offset 2", "RequestConstantMismatch { offset: 2 }"},
        {pe::InvalidOptionalValues{"bad"}, ProtocolErrorKind::InvalidOptionalValues,
         "invalid optional-value payload: bad", "InvalidOptionalValues(\"bad\")"},
        {pe::InvalidFieldSequence{"request field index is out of range"},
         ProtocolErrorKind::InvalidFieldSequence,
         "invalid operation field sequence: request field index is out of range",
         "InvalidFieldSequence(\"request field index is out of range\")"},
    };
    // The index serves as the expected numeric kind as well as the row, so swapping two
    // enumerators fails here even if both texts stay right. The bound of 13 has to grow with the
    // table.
    for (int i = 0; i < 13; ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(static_cast<int>(c.error.kind()), i);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(fmt_protocol_error(c.error), c.text);
        EXPECT_EQ(protocol_error_diagnostic(c.error), c.diagnostic);
    }
}

// Checks that a status byte survives the trip to the enum and back, and that bytes outside the two
// valid ranges give no status.
TEST(ResponseStatus, NamesAndServerErrorCodes) {
    int valid = 0;
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
    for (int byte = 0; byte < 256; ++byte) {
        const auto status = response_status_from_byte(static_cast<std::uint8_t>(byte));
        const bool expected_valid = byte <= 0x06 || (byte >= 0x80 && byte <= 0x8B);
        EXPECT_EQ(status.has_value(), expected_valid) << byte;
        if (status) {
            ++valid;
            EXPECT_EQ(response_status_byte(*status), byte);
        }
    }
    // 0x00 to 0x06 gives 7 values and 0x80 to 0x8B gives 12, hence 19.
    EXPECT_EQ(valid, 19);
    // The same status can have two names: its own, and the one used as a server error code.
    // UnsupportedOpcode becomes UnsupportedOperation and InternalError becomes Internal, while
    // NamespaceNotEmpty stays the same.
    EXPECT_EQ(fmt_response_status(ResponseStatus::UnsupportedOpcode), "UnsupportedOpcode");
    EXPECT_EQ(fmt_server_error_code(ResponseStatus::UnsupportedOpcode), "UnsupportedOperation");
    EXPECT_EQ(fmt_response_status(ResponseStatus::InternalError), "InternalError");
    EXPECT_EQ(fmt_server_error_code(ResponseStatus::InternalError), "Internal");
    EXPECT_EQ(fmt_server_error_code(ResponseStatus::NamespaceNotEmpty), "NamespaceNotEmpty");
    EXPECT_EQ(fmt_response_status(ResponseStatus::Accepted), "Accepted");
}

}  // namespace
}  // namespace quorvelin::protocol
