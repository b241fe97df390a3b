/*
 * Prepares payloads for an envelope, either as a Zstandard frame or plain, and expands such frames
 * again. Each path compares sizes with the codec limits and reserves request budget before it
 * allocates. Compression is optional: when it saves too little or its scratch space is refused,
 * the plain payload is used if it fits. Expansion inspects the frame header first, so a frame that
 * declares too much is turned down before output memory is set aside.
 */
#include "quorvelin/core/value_format/zstd_payload.hpp"

// The frame-header parser is part of the advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace quorvelin::core {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Comparing against the maximum minus b keeps the test itself from overflowing. A sum that
    // would wrap is reported as the largest value.
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// The error names the size of the whole envelope, overhead included, because that is what the
// limit applies to.
ValueError too_large_for_room(const ValueCodecLimits& limits, const PayloadRoom& room,
                              std::uint64_t size) {
    return value_errors::EncodedValueTooLarge{saturating_add(room.overhead, size),
                                              limits.max_envelope_bytes};
}

// The first comparison keeps the subtraction from wrapping. With a limit of 100 and an overhead of
// 30, a size of 70 fits and 71 does not.
bool fits_room(const ValueCodecLimits& limits, const PayloadRoom& room, std::uint64_t size) {
    return room.overhead <= limits.max_envelope_bytes &&
           size <= limits.max_envelope_bytes - room.overhead;
}

}  // namespace

// Steps 2 to 7 of the preparation: try Zstandard and keep the frame only when it is
// shorter by at least min_savings; refusals of the scratch space fall back to plain when
// the plain payload fits.
std::expected<std::optional<PreparedPayload>, ValueError> compress_if_worthwhile(
    std::span<const std::uint8_t> payload, const ValueCompressionOptions& compression,
    const ValueCodecLimits& limits, const PayloadRoom& room) {
    // An empty optional tells the caller to use the plain payload. A payload of exactly min_bytes
    // is still tried.
    if (compression.mode != ValueCompression::Zstd || payload.size() < compression.min_bytes) {
        return std::nullopt;
    }
    const std::uint64_t length = payload.size();
    // The bound is the worst-case frame size, so compression cannot run out of room even on data
    // that does not shrink.
    const std::size_t bound = ZSTD_compressBound(payload.size());
    // The worst case can exceed the reservation cap although the payload itself is acceptable, so
    // this is an error only when the plain form does not fit either.
    if (bound > limits.max_reservation_bytes) {
        if (fits_room(limits, room, length))
            return std::nullopt;
        return std::unexpected(too_large_for_room(limits, room, length));
    }
    auto scratch_reservation = try_reserve_request_budget(room.budget, bound);
    if (!scratch_reservation) {
        if (fits_room(limits, room, length))
            return std::nullopt;
        return std::unexpected(value_errors::ResourceLimit{ValueLimitKind::EnvelopeBytes,
                                                           room.budget->limit(), bound});
    }
    std::vector<std::uint8_t> scratch;
    if (!try_resize(scratch, bound))
        return std::unexpected(value_errors::Allocation{bound});
    const std::size_t written = ZSTD_compress(scratch.data(), scratch.size(), payload.data(),
                                              payload.size(), static_cast<int>(compression.level));
    // The result is either a length or an error code in the same integer, so it must be tested
    // before it is used as a length.
    if (auto error = zstd_error_to_value_error("compression", written)) {
        return std::unexpected(std::move(*error));
    }
    // The first test keeps the unsigned subtraction from wrapping. With 1000 bytes and min_savings
    // of 100, a 900-byte frame is kept and a 901-byte one dropped.
    if (written >= length || length - written < compression.min_savings)
        return std::nullopt;
    if (!fits_room(limits, room, written)) {
        return std::unexpected(too_large_for_room(limits, room, written));
    }
    // The frame is charged separately while the scratch charge is still held, since both buffers
    // exist during the copy below. The scratch charge ends with this function.
    auto reservation =
        reserve_value_bytes(room.budget, written, limits, ValueLimitKind::EnvelopeBytes);
    if (!reservation)
        return std::unexpected(std::move(reservation.error()));
    PreparedPayload prepared;
    // Copying into a buffer of the frame's own size lets the larger scratch buffer go when the
    // function returns.
    if (!try_resize(prepared.bytes, written)) {
        return std::unexpected(value_errors::Allocation{written});
    }
    std::memcpy(prepared.bytes.data(), scratch.data(), written);
    prepared.reservation = std::move(*reservation);
    prepared.compression = ValueCompression::Zstd;
    return prepared;
}

// Checks sizes without charging the budget. Room in the envelope is tested first, then the cap on
// a single reservation, and each has its own error.
std::expected<void, ValueError> check_payload_uncompressed(std::span<const std::uint8_t> payload,
                                                           const ValueCodecLimits& limits,
                                                           const PayloadRoom& room) {
    const std::uint64_t length = payload.size();
    if (!fits_room(limits, room, length)) {
        return std::unexpected(too_large_for_room(limits, room, length));
    }
    if (length > limits.max_reservation_bytes) {
        return std::unexpected(value_errors::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes,
                                                           limits.max_reservation_bytes, length});
    }
    return {};
}

// Charges for the payload without copying it, so the bytes must stay alive with the caller for as
// long as they are used.
std::expected<RequestBudgetReservation, ValueError> charge_payload_uncompressed(
    std::span<const std::uint8_t> payload, const ValueCodecLimits& limits,
    const PayloadRoom& room) {
    if (auto fits = check_payload_uncompressed(payload, limits, room); !fits) {
        return std::unexpected(std::move(fits.error()));
    }
    const std::uint64_t length = payload.size();
    auto reservation = try_reserve_request_budget(room.budget, length);
    if (!reservation) {
        return std::unexpected(value_errors::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes,
                                                           room.budget->limit(), length});
    }
    return std::move(*reservation);
}

// Turns the two exceptions a resize can throw into false, so that callers can report an allocation
// error. length_error covers sizes beyond what a vector can hold. On failure the buffer keeps its
// contents.
bool try_resize(std::vector<std::uint8_t>& buffer, std::size_t size) {
    try {
        buffer.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

// An empty result means the call succeeded, and the caller may then read the number as a size.
std::optional<ValueError> zstd_error_to_value_error(std::string_view operation,
                                                    std::size_t result) {
    if (ZSTD_isError(result) == 0)
        return std::nullopt;
    return value_errors::Zstandard{operation, ZSTD_getErrorName(result)};
}

std::expected<PreparedPayload, ValueError> copy_payload_uncompressed(
    std::span<const std::uint8_t> payload, const ValueCodecLimits& limits,
    const PayloadRoom& room) {
    // The charge is taken before the buffer is allocated and is released by itself if the
    // allocation fails.
    auto reservation = charge_payload_uncompressed(payload, limits, room);
    if (!reservation)
        return std::unexpected(std::move(reservation.error()));
    PreparedPayload prepared;
    if (!try_resize(prepared.bytes, payload.size())) {
        return std::unexpected(value_errors::Allocation{payload.size()});
    }
    if (!payload.empty())
        std::memcpy(prepared.bytes.data(), payload.data(), payload.size());
    prepared.reservation = std::move(*reservation);
    return prepared;
}

// The result is an owned buffer in either case: the frame when it was worth keeping, otherwise a
// copy of the plain payload. Only a refusal to compress leads to the copy; an error is passed on.
std::expected<PreparedPayload, ValueError> compress_zstd_payload(
    std::span<const std::uint8_t> payload, const ValueCompressionOptions& compression,
    const ValueCodecLimits& limits, const PayloadRoom& room) {
    auto frame = compress_if_worthwhile(payload, compression, limits, room);
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    if (*frame)
        return std::move(**frame);
    return copy_payload_uncompressed(payload, limits, room);
}

std::expected<DecompressedPayload, ValueError> decompress_zstd_payload(
    std::span<const std::uint8_t> body, const ValueCodecLimits& limits,
    const std::shared_ptr<RequestBudget>& budget) {
    ZSTD_frameHeader header{};
    const std::size_t parsed = ZSTD_getFrameHeader(&header, body.data(), body.size());
    if (auto error = zstd_error_to_value_error("frame-header decoding", parsed)) {
        return std::unexpected(std::move(*error));
    }
    // Zero means the header was read in full. A positive number that is not an error is the input
    // size the parser would need, so the body ends too early.
    if (parsed != 0)
        return std::unexpected(value_errors::TruncatedEnvelope{});
    // Must come before the size checks, because a skippable frame holds no compressed content and
    // its size field has another meaning.
    if (header.frameType == ZSTD_skippableFrame) {
        return std::unexpected(
            value_errors::Zstandard{"frame validation", "skippable frames are not supported"});
    }
    // The output buffer is allocated once from the declared size, so a frame without one cannot be
    // handled.
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
        return std::unexpected(
            value_errors::Zstandard{"frame validation", "frame must declare content size"});
    }
    if (header.dictID != 0) {
        return std::unexpected(
            value_errors::Zstandard{"frame validation", "external dictionaries are not supported"});
    }
    // The window size is declared by the frame and affects how much memory decoding may need, so
    // it has a limit apart from the content size.
    if (header.windowSize > limits.max_zstd_window_bytes) {
        return std::unexpected(value_errors::ResourceLimit{
            ValueLimitKind::ZstdWindowBytes, limits.max_zstd_window_bytes, header.windowSize});
    }
    const std::uint64_t content_size = header.frameContentSize;
    if (content_size > limits.max_expanded_payload_bytes) {
        return std::unexpected(value_errors::ResourceLimit{
            ValueLimitKind::ExpandedPayloadBytes, limits.max_expanded_payload_bytes, content_size});
    }
    if (content_size > limits.max_reservation_bytes) {
        return std::unexpected(value_errors::ResourceLimit{
            ValueLimitKind::ExpandedPayloadBytes, limits.max_reservation_bytes, content_size});
    }
    // Measures the first frame only. ZSTD_decompress would go on to decode further frames, so a
    // 50-byte body whose frame ends at byte 40 is refused here.
    const std::size_t frame_size = ZSTD_findFrameCompressedSize(body.data(), body.size());
    if (auto error = zstd_error_to_value_error("frame-size validation", frame_size)) {
        return std::unexpected(std::move(*error));
    }
    if (frame_size < body.size()) {
        return std::unexpected(value_errors::Zstandard{
            "frame validation", "multiple frames or trailing bytes are not supported"});
    }
    auto reservation = try_reserve_request_budget(budget, content_size);
    if (!reservation) {
        return std::unexpected(value_errors::ResourceLimit{ValueLimitKind::ExpandedPayloadBytes,
                                                           budget->limit(), content_size});
    }
    DecompressedPayload out;
    if (!try_resize(out.bytes, content_size)) {
        return std::unexpected(value_errors::Allocation{content_size});
    }
    const std::size_t produced =
        ZSTD_decompress(out.bytes.data(), out.bytes.size(), body.data(), body.size());
    if (auto error = zstd_error_to_value_error("decompression", produced)) {
        return std::unexpected(std::move(*error));
    }
    // The declared size was used for the limits and the budget, so the real output has to match it
    // exactly.
    if (produced != content_size) {
        return std::unexpected(value_errors::DecompressedLength{content_size, produced});
    }
    // Handed over last; on the earlier error returns the local reservation gives its bytes back.
    out.reservation = std::move(*reservation);
    return out;
}

}  // namespace quorvelin::core
