#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/budget/value_codec_limits.hpp"
#include "quorvelin/core/error/value_error.hpp"
#include "quorvelin/core/value_format/value_codec.hpp"

namespace quorvelin::core {

// A payload ready to be sealed: its bytes, the reservation that counts them and the
// selector's compression code.
struct PreparedPayload {
    std::vector<std::uint8_t> bytes;
    RequestBudgetReservation reservation;
    ValueCompression compression = ValueCompression::Uncompressed;
};

// Where the prepared payload must fit: the envelope's header overhead (so that the room
// is max_envelope_bytes minus it) and the budget to charge.
struct PayloadRoom {
    std::uint64_t overhead = 0;
    std::shared_ptr<RequestBudget> budget;
};

// Compresses a borrowed payload when the options ask for it and it pays, else copies it.
std::expected<PreparedPayload, ValueError> compress_zstd_payload(
    std::span<const std::uint8_t> payload, const ValueCompressionOptions& compression,
    const ValueCodecLimits& limits, const PayloadRoom& room);
std::expected<PreparedPayload, ValueError> copy_payload_uncompressed(
    std::span<const std::uint8_t> payload, const ValueCodecLimits& limits, const PayloadRoom& room);

// The frame when compression is asked for and pays, nothing when the payload stays plain.
std::expected<std::optional<PreparedPayload>, ValueError> compress_if_worthwhile(
    std::span<const std::uint8_t> payload, const ValueCompressionOptions& compression,
    const ValueCodecLimits& limits, const PayloadRoom& room);
// The checks and the charge of copy_payload_uncompressed without the copy: the encoder
// writes a plain borrowed payload straight into the envelope.
std::expected<RequestBudgetReservation, ValueError> charge_payload_uncompressed(
    std::span<const std::uint8_t> payload, const ValueCodecLimits& limits, const PayloadRoom& room);
// Those checks alone, for bytes their caller already counts.
std::expected<void, ValueError> check_payload_uncompressed(std::span<const std::uint8_t> payload,
                                                           const ValueCodecLimits& limits,
                                                           const PayloadRoom& room);

struct DecompressedPayload {
    std::vector<std::uint8_t> bytes;
    RequestBudgetReservation reservation;
};

// Strict: exactly one frame filling the body, with a declared content size, no dictionary,
// a window and a size within the limits, and exactly that many bytes produced.
std::expected<DecompressedPayload, ValueError> decompress_zstd_payload(
    std::span<const std::uint8_t> body, const ValueCodecLimits& limits,
    const std::shared_ptr<RequestBudget>& budget);

// Nothing when `result` is a size; otherwise Zstandard {operation, the codec's error name}.
std::optional<ValueError> zstd_error_to_value_error(std::string_view operation, std::size_t result);

// Sizes a buffer without throwing: false when the memory is not obtained.
bool try_resize(std::vector<std::uint8_t>& buffer, std::size_t size);

}  // namespace quorvelin::core
