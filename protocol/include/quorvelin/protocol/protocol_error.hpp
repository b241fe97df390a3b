/*
 * Represents a wire-format failure as one value: a variant whose alternatives each carry the
 * numbers or fixed text of one kind of fault. The kind is not stored separately but read from the
 * variant's index, so the enum and the variant list must keep the same order. Errors compare equal
 * when both the kind and all fields match.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quorvelin::protocol {

// Wire-format failures. The order of the alternatives is each kind's number.
namespace protocol_errors {
struct UnknownOpcode {
    std::uint8_t opcode;
    bool operator==(const UnknownOpcode&) const = default;
};
struct UnknownStatus {
    std::uint8_t status;
    bool operator==(const UnknownStatus&) const = default;
};
struct FrameTooShort {
    std::uint64_t expected;
    std::uint64_t actual;
    bool operator==(const FrameTooShort&) const = default;
};
// For a header that would overflow, expected is the capacity and actual the length it would have
// reached: 64 and 70 when 10 bytes are added to 60.
struct FrameLength {
    std::uint64_t expected;
    std::uint64_t actual;
    bool operator==(const FrameLength&) const = default;
};
struct FrameLengthOverflow {
    bool operator==(const FrameLengthOverflow&) const = default;
};
// Contexts and fixed texts are string literals naming the integer or the fault.
struct NonCanonicalVaruint {
    std::string_view context;
    bool operator==(const NonCanonicalVaruint&) const = default;
};
struct VaruintOverflow {
    std::string_view context;
    bool operator==(const VaruintOverflow&) const = default;
};
// The size comes first here, but InvalidItemIdLength puts the maximum first. Both fields have the
// same type, so swapped initializers would still compile.
struct ValueTooLarge {
    std::uint64_t size;
    std::uint64_t maximum;
    bool operator==(const ValueTooLarge&) const = default;
};
struct InvalidItemIdLength {
    std::uint64_t maximum;
    std::uint64_t actual;
    bool operator==(const InvalidItemIdLength&) const = default;
};
struct InvalidRequestPackedBits {
    std::uint64_t offset;
    bool operator==(const InvalidRequestPackedBits&) const = default;
};
struct RequestConstantMismatch {
    std::uint64_t offset;
    bool operator==(const RequestConstantMismatch&) const = default;
};
// The message is a view that owns nothing, so it must refer to text that outlives every copy of
// the error, as a string literal does.
struct InvalidOptionalValues {
    std::string_view message;
    bool operator==(const InvalidOptionalValues&) const = default;
};
struct InvalidFieldSequence {
    std::string_view message;
    bool operator==(const InvalidFieldSequence&) const = default;
};
}  // namespace protocol_errors

// Each number must equal the position of the same alternative in ProtocolError::Variant.
// FrameLength, for instance, is 3 and stands fourth. Adding new kinds at the end of both lists
// keeps the existing numbers unchanged.
enum class ProtocolErrorKind : std::uint8_t {
    UnknownOpcode = 0,
    UnknownStatus = 1,
    FrameTooShort = 2,
    FrameLength = 3,
    FrameLengthOverflow = 4,
    NonCanonicalVaruint = 5,
    VaruintOverflow = 6,
    ValueTooLarge = 7,
    InvalidItemIdLength = 8,
    InvalidRequestPackedBits = 9,
    RequestConstantMismatch = 10,
    InvalidOptionalValues = 11,
    InvalidFieldSequence = 12,
};

class ProtocolError {
  public:
    using Variant =
        std::variant<protocol_errors::UnknownOpcode, protocol_errors::UnknownStatus,
                     protocol_errors::FrameTooShort, protocol_errors::FrameLength,
                     protocol_errors::FrameLengthOverflow, protocol_errors::NonCanonicalVaruint,
                     protocol_errors::VaruintOverflow, protocol_errors::ValueTooLarge,
                     protocol_errors::InvalidItemIdLength,
                     protocol_errors::InvalidRequestPackedBits,
                     protocol_errors::RequestConstantMismatch,
                     protocol_errors::InvalidOptionalValues, protocol_errors::InvalidFieldSequence>;

    // Deliberately not explicit, so a function can return or pass an alternative directly where a
    // ProtocolError is expected.
    template <class Alternative>
    requires std::is_constructible_v<Variant, Alternative> ProtocolError(Alternative alternative)
        : value_(std::move(alternative)) {}  // NOLINT

    // The cast is valid only while the enum follows the variant's order; a mismatch would compile
    // and report the wrong kind.
    ProtocolErrorKind kind() const { return static_cast<ProtocolErrorKind>(value_.index()); }
    const Variant& value() const { return value_; }

    // Returns null when the error is of another kind. The pointer refers into this object, so it
    // must not be used after the error is destroyed or assigned.
    template <class Alternative>
    const Alternative* get_if() const {
        return std::get_if<Alternative>(&value_);
    }

    bool operator==(const ProtocolError&) const = default;

  private:
    Variant value_;
};

// The display text ("unknown status 0x07", ...).
std::string fmt_protocol_error(const ProtocolError& error);
// The diagnostic form: the kind's name and its fields in order.
std::string protocol_error_diagnostic(const ProtocolError& error);
std::string_view protocol_error_kind_name(ProtocolErrorKind kind);

}  // namespace quorvelin::protocol
