/*
 * Turns a protocol error into text in two styles: a readable sentence, and a compact diagnostic
 * that starts with the name of the error's kind. Both visit the error's variant with one lambda
 * per alternative and no catch-all, so a new alternative needs a lambda in each. The diagnostic
 * takes its leading name from protocol_error_kind_name, a separate switch that must be extended
 * along with them.
 */
#include "quorvelin/protocol/protocol_error.hpp"

#include <format>

#include "overloaded.hpp"

namespace quorvelin::protocol {

namespace pe = protocol_errors;

std::string fmt_protocol_error(const ProtocolError& error) {
    // std::visit needs the same return type from each lambda, which is why the one fixed text
    // below is wrapped in std::string.
    return std::visit(
        detail::Overloaded{
            [](const pe::UnknownOpcode& e) {
                // Padded to two hex digits: opcode 10 prints as 0x0a.
                return std::format("unknown opcode 0x{:02x}", e.opcode);
            },
            [](const pe::UnknownStatus& e) {
                return std::format("unknown status 0x{:02x}", e.status);
            },
            [](const pe::FrameTooShort& e) {
                return std::format("frame is too short: expected at least {} bytes, got {}",
                                   e.expected, e.actual);
            },
            [](const pe::FrameLength& e) {
                // The frame builder also reports a full header this way: expected is then the
                // header's capacity and actual the size it would have needed.
                return std::format("frame length does not match header: expected {} bytes, got {}",
                                   e.expected, e.actual);
            },
            [](const pe::FrameLengthOverflow&) { return std::string("frame length overflow"); },
            [](const pe::NonCanonicalVaruint& e) {
                // The context opens the sentence, so it should be a noun phrase naming the
                // integer.
                return std::format("{} uses a non-canonical vu128 encoding", e.context);
            },
            [](const pe::VaruintOverflow& e) {
                return std::format("{} exceeds the supported 64-bit vu128 range", e.context);
            },
            [](const pe::ValueTooLarge& e) {
                // The size comes before the limit: 300 against 255 reads "300 bytes exceeds 255".
                // The request encoder uses this for a single value and for a whole frame.
                return std::format("value is too large: {} bytes exceeds {}", e.size, e.maximum);
            },
            [](const pe::InvalidItemIdLength& e) {
                return std::format("item ID has {} bytes; maximum is {}", e.actual, e.maximum);
            },
            [](const pe::InvalidRequestPackedBits& e) {
                // Only the position is reported, not the byte found there.
                return std::format("request packed byte at offset {} violates its bit contract",
                                   e.offset);
            },
            [](const pe::RequestConstantMismatch& e) {
                return std::format("request constant does not match at offset {}", e.offset);
            },
            [](const pe::InvalidOptionalValues& e) {
                return std::format("invalid optional-value payload: {}", e.message);
            },
            [](const pe::InvalidFieldSequence& e) {
                return std::format("invalid operation field sequence: {}", e.message);
            },
        },
        error.value());
}

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view protocol_error_kind_name(ProtocolErrorKind kind) {
    switch (kind) {
        case ProtocolErrorKind::UnknownOpcode:
            return "UnknownOpcode";
        case ProtocolErrorKind::UnknownStatus:
            return "UnknownStatus";
        case ProtocolErrorKind::FrameTooShort:
            return "FrameTooShort";
        case ProtocolErrorKind::FrameLength:
            return "FrameLength";
        case ProtocolErrorKind::FrameLengthOverflow:
            return "FrameLengthOverflow";
        case ProtocolErrorKind::NonCanonicalVaruint:
            return "NonCanonicalVaruint";
        case ProtocolErrorKind::VaruintOverflow:
            return "VaruintOverflow";
        case ProtocolErrorKind::ValueTooLarge:
            return "ValueTooLarge";
        case ProtocolErrorKind::InvalidItemIdLength:
            return "InvalidItemIdLength";
        case ProtocolErrorKind::InvalidRequestPackedBits:
            return "InvalidRequestPackedBits";
        case ProtocolErrorKind::RequestConstantMismatch:
            return "RequestConstantMismatch";
        case ProtocolErrorKind::InvalidOptionalValues:
            return "InvalidOptionalValues";
        case ProtocolErrorKind::InvalidFieldSequence:
            return "InvalidFieldSequence";
    }
    // Reached only by a value that matches none of the cases above. The switch has no default,
    // which lets a compiler warn when an enumerator is left out.
    return "Unknown";
}

std::string protocol_error_diagnostic(const ProtocolError& error) {
    // The name comes from kind() and the details from value(), so the two must describe the same
    // alternative. The lambdas capture the name by reference, which is enough because they run
    // before this function returns.
    const auto name = protocol_error_kind_name(error.kind());
    return std::visit(
        detail::Overloaded{
            [&](const pe::UnknownOpcode& e) { return std::format("{}({})", name, e.opcode); },
            [&](const pe::UnknownStatus& e) { return std::format("{}({})", name, e.status); },
            [&](const pe::FrameTooShort& e) {
                // Doubled braces print as single ones: expected 5 and actual 3 give "FrameTooShort
                // { expected: 5, actual: 3 }".
                return std::format("{} {{ expected: {}, actual: {} }}", name, e.expected, e.actual);
            },
            [&](const pe::FrameLength& e) {
                return std::format("{} {{ expected: {}, actual: {} }}", name, e.expected, e.actual);
            },
            [&](const pe::FrameLengthOverflow&) { return std::string(name); },
            [&](const pe::NonCanonicalVaruint& e) {
                return std::format("{} {{ context: \"{}\" }}", name, e.context);
            },
            [&](const pe::VaruintOverflow& e) {
                return std::format("{} {{ context: \"{}\" }}", name, e.context);
            },
            [&](const pe::ValueTooLarge& e) {
                return std::format("{} {{ size: {}, maximum: {} }}", name, e.size, e.maximum);
            },
            [&](const pe::InvalidItemIdLength& e) {
                // Here the maximum comes first, unlike in the sentence form above.
                return std::format("{} {{ maximum: {}, actual: {} }}", name, e.maximum, e.actual);
            },
            [&](const pe::InvalidRequestPackedBits& e) {
                return std::format("{} {{ offset: {} }}", name, e.offset);
            },
            [&](const pe::RequestConstantMismatch& e) {
                return std::format("{} {{ offset: {} }}", name, e.offset);
            },
            [&](const pe::InvalidOptionalValues& e) {
                // Errors with a single message or code put it in parentheses, without a field
                // name.
                return std::format("{}(\"{}\")", name, e.message);
            },
            [&](const pe::InvalidFieldSequence& e) {
                return std::format("{}(\"{}\")", name, e.message);
            },
        },
        error.value());
}

}  // namespace quorvelin::protocol
