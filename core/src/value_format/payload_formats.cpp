/*
 * Converts between stored envelopes and the values callers work with: structured values, JSON
 * values and contract values. An opening function decodes the envelope, checks the format recorded
 * in it and only then interprets the payload; a sealing function encodes first and passes the
 * bytes to encode_value_envelope. Structured payloads go through one decode and encode pair, while
 * JSON values are stored as canonical text under the OpaqueBytes format. The codec supplies the
 * limits and the budget for each step, and the first step that fails ends the call with its error.
 */
#include "quorvelin/core/value_format/payload_formats.hpp"

#include <algorithm>

#include "quorvelin/core/budget/codec_allocation_budget.hpp"
#include "quorvelin/core/budget/conversion_budget.hpp"
#include "quorvelin/core/json/canonical_json.hpp"
#include "quorvelin/core/json/json_parser.hpp"
#include "quorvelin/core/json/json_view.hpp"
#include "quorvelin/core/value_format/value_envelope.hpp"
#include "quorvelin/value/cbor_codec.hpp"

namespace quorvelin::core {

namespace {

// The span borrows the string's storage, so the string must stay alive and unchanged while the
// span is in use.
std::span<const std::uint8_t> text_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The third member starts empty, so a conversion begins with nothing recorded by an earlier one.
ConversionBudget conversion_budget(const ValueCodec& codec) {
    return ConversionBudget{codec.budget(), codec.limits(), {}};
}

}  // namespace

// Decodes CBOR and returns the value together with the reservations made for it, so a caller that
// keeps the whole result also keeps the memory counted. open_structured_value moves out only the
// value and lets the reservations end with its local.
std::expected<DecodedStructuredPayload, ValueError> decode_structured_payload(
    const ValueCodec& codec, std::span<const std::uint8_t> cbor) {
    const ValueCodecLimits& limits = codec.limits();
    DecodedStructuredPayload out;
    // Reservations are collected in `out`, not in a local vector, because they have to leave the
    // function with the value.
    CodecAllocationBudget allocations(codec.budget(), limits.max_reservation_bytes,
                                      out.reservations);
    auto decoded = value::decode_structured_value(cbor, structured_value_limits(limits),
                                                  limits.max_reservation_bytes, allocations);
    if (!decoded)
        return std::unexpected(value_errors::Structured{std::move(decoded.error())});
    out.value = std::move(*decoded);
    return out;
}

std::expected<EncodedStructuredPayload, ValueError> encode_structured_payload(
    const ValueCodec& codec, const value::StructuredValue& value) {
    const ValueCodecLimits& limits = codec.limits();
    const auto budget = codec.budget();
    // Declared outside the block so that the encoded bytes survive the end of the working
    // reservations.
    std::vector<std::uint8_t> bytes;
    {
        // The encoder's working reservations end with this block, before the finished bytes are
        // reserved below. Without the block both would be held at once, and a 1000-byte result
        // would be reserved on top of whatever the encoder had already taken.
        std::vector<RequestBudgetReservation> reservations;
        CodecAllocationBudget allocations(budget, limits.max_reservation_bytes, reservations);
        auto encoded = value::encode_structured_value(value, structured_value_limits(limits),
                                                      limits.max_reservation_bytes, allocations);
        if (!encoded)
            return std::unexpected(value_errors::Structured{std::move(encoded.error())});
        bytes = std::move(*encoded);
    }
    // Reserves the final size, which is known only after encoding. If the reservation is refused,
    // the encoded bytes are dropped and the caller gets the error.
    auto reservation =
        reserve_value_bytes(budget, bytes.size(), limits, ValueLimitKind::StructuredValue);
    if (!reservation)
        return std::unexpected(std::move(reservation.error()));
    return EncodedStructuredPayload{std::move(bytes), std::move(*reservation)};
}

// Hands over the bytes alone. The reservation is destroyed with `encoded` on return, so it no
// longer covers the vector the caller receives.
std::expected<std::vector<std::uint8_t>, ValueError> structured_value_to_cbor(
    const ValueCodec& codec, const value::StructuredValue& value) {
    auto encoded = encode_structured_payload(codec, value);
    if (!encoded)
        return std::unexpected(std::move(encoded.error()));
    return std::move(encoded->bytes);
}

// Accepts only payloads that are already in canonical form: the text is parsed, encoded again and
// compared with what was stored.
std::expected<JsonValue, ValueError> open_json_value(const ValueCodec& codec,
                                                     NamespaceId namespace_id,
                                                     std::span<const std::uint8_t> item_id,
                                                     BudgetedValue stored) {
    auto decoded = decode_value_envelope(codec, namespace_id, item_id, std::move(stored));
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    // Checked before parsing, so the CBOR of a structured payload is refused by its format and
    // never reaches the JSON parser.
    if (decoded->format != PayloadFormat::OpaqueBytes) {
        return std::unexpected(value_errors::ExpectedOpaqueBytes{});
    }
    const auto budget = codec.budget();
    auto parsed = parse_json_value(decoded->bytes, codec.limits(), budget);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    auto canonical = encode_canonical_json(parsed->value, codec.limits(), budget);
    if (!canonical)
        return std::unexpected(std::move(canonical.error()));
    // Text that parses can still be refused here. If the stored bytes hold one extra space that
    // the canonical encoder would not write, the two sequences differ and the result is
    // NonCanonicalJson.
    if (!std::ranges::equal(text_bytes(canonical->text), decoded->bytes)) {
        return std::unexpected(value_errors::NonCanonicalJson{});
    }
    return std::move(parsed->value);
}

std::expected<BudgetedValue, ValueError> seal_json_value(const ValueCodec& codec,
                                                         NamespaceId namespace_id,
                                                         std::span<const std::uint8_t> item_id,
                                                         JsonValue value) {
    const auto budget = codec.budget();
    // An invalid value is turned away before any text is produced.
    if (auto valid = validate_json_value(value, codec.limits(), budget); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // open_json_value compares stored bytes with this same encoder's output, so another way of
    // writing the text here would make sealed values unreadable. `canonical` must also outlive the
    // envelope call, which only borrows its text.
    auto canonical = encode_canonical_json(value, codec.limits(), budget);
    if (!canonical)
        return std::unexpected(std::move(canonical.error()));
    // The text's own reservations count it while the envelope is written.
    return encode_value_envelope(
        codec, namespace_id, item_id, PayloadFormat::OpaqueBytes,
        BorrowedPayload{.bytes = text_bytes(canonical->text), .counted = true});
}

std::expected<value::StructuredValue, ValueError> open_structured_value(
    const ValueCodec& codec, NamespaceId namespace_id, std::span<const std::uint8_t> item_id,
    BudgetedValue stored) {
    auto decoded = decode_value_envelope(codec, namespace_id, item_id, std::move(stored));
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    // The mirror of the check in open_json_value: opaque bytes are not tried as CBOR, even if they
    // would happen to decode.
    if (decoded->format != PayloadFormat::StructuredValue) {
        return std::unexpected(value_errors::ExpectedStructuredValue{});
    }
    auto payload = decode_structured_payload(codec, decoded->bytes);
    if (!payload)
        return std::unexpected(std::move(payload.error()));
    return std::move(payload->value);
}

std::expected<BudgetedValue, ValueError> seal_structured_value(
    const ValueCodec& codec, NamespaceId namespace_id, std::span<const std::uint8_t> item_id,
    value::StructuredValue value) {
    auto encoded = encode_structured_payload(codec, value);
    if (!encoded)
        return std::unexpected(std::move(encoded.error()));
    // The bytes and their reservation move together, so the memory stays counted while the
    // envelope takes over the buffer.
    return encode_value_envelope(
        codec, namespace_id, item_id, PayloadFormat::StructuredValue,
        OwnedPayload{std::move(encoded->bytes), std::move(encoded->reservation)});
}

// The caller's CBOR is not stored as given. It is decoded and encoded again, so malformed or
// over-limit input fails before sealing and the envelope holds this encoder's own output.
std::expected<BudgetedValue, ValueError> seal_structured_cbor(const ValueCodec& codec,
                                                              NamespaceId namespace_id,
                                                              std::span<const std::uint8_t> item_id,
                                                              std::span<const std::uint8_t> cbor) {
    auto decoded = decode_structured_payload(codec, cbor);
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    // `decoded` keeps its reservations until this call returns, so they are still held while the
    // value is encoded again.
    return seal_structured_value(codec, namespace_id, item_id, std::move(decoded->value));
}

std::expected<FormattedValue, ValueError> open_contract_value(const ValueCodec& codec,
                                                              NamespaceId namespace_id,
                                                              std::span<const std::uint8_t> item_id,
                                                              BudgetedValue stored) {
    auto decoded = decode_value_envelope(codec, namespace_id, item_id, std::move(stored));
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    // Opaque payloads are returned as they are, without a JSON check. Text sealed by
    // seal_json_value therefore comes back from here as Raw, not as Json.
    if (decoded->format == PayloadFormat::OpaqueBytes) {
        return formatted_values::Raw{std::move(decoded->bytes)};
    }
    auto payload = decode_structured_payload(codec, decoded->bytes);
    if (!payload)
        return std::unexpected(std::move(payload.error()));
    auto conversion = conversion_budget(codec);
    auto view = structured_value_to_json_view(payload->value, codec.limits().max_structured_depth,
                                              conversion);
    if (!view)
        return std::unexpected(std::move(view.error()));
    // There are two layers of failure: an error means that the conversion itself failed, while an
    // empty optional means that the value has no JSON view. The double dereference below relies on
    // both checks.
    if (!view->has_value())
        return std::unexpected(value_errors::UnsupportedStructuredValue{});
    return formatted_values::Json{std::move(**view)};
}

std::expected<BudgetedValue, ValueError> seal_contract_value(const ValueCodec& codec,
                                                             NamespaceId namespace_id,
                                                             std::span<const std::uint8_t> item_id,
                                                             FormattedValue value) {
    // Raw bytes are only borrowed, which works because `value` is this function's own parameter
    // and lives until the envelope is written.
    if (auto* raw = std::get_if<formatted_values::Raw>(&value)) {
        return encode_value_envelope(codec, namespace_id, item_id, PayloadFormat::OpaqueBytes,
                                     BorrowedPayload{raw->bytes});
    }
    // Raw was handled above, so this expects Json; std::get would throw for any further
    // alternative added to the variant.
    const JsonValue& json = std::get<formatted_values::Json>(value).value;
    if (auto valid = validate_json_value(json, codec.limits(), codec.budget()); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    auto conversion = conversion_budget(codec);
    // This direction is bounded by depth and by item count, while open_contract_value passes only
    // the depth limit to its conversion.
    auto structured = json_view_to_structured_value(
        json, codec.limits().max_structured_depth, codec.limits().max_structured_items, conversion);
    if (!structured)
        return std::unexpected(std::move(structured.error()));
    return seal_structured_value(codec, namespace_id, item_id, std::move(*structured));
}

}  // namespace quorvelin::core
