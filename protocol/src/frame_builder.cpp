#include "quorvelin/protocol/frame_builder.hpp"

#include <algorithm>

#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::protocol {

FrameHeaderBytes::FrameHeaderBytes(std::size_t capacity)
    : capacity_(capacity <= OUTGOING_HEADER_INLINE_MAX ? OUTGOING_HEADER_INLINE_MAX : capacity) {
    if (capacity > OUTGOING_HEADER_INLINE_MAX) {
        heap_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    }
}

std::unexpected<ProtocolError> FrameBuilder::header_overflow(std::size_t adding) const {
    // The sum cannot overflow: both parts are sizes of memory already held.
    return std::unexpected(
        ProtocolError(protocol_errors::FrameLength{header_.capacity(), header_.size() + adding}));
}

void FrameBuilder::flush_pending() {
    if (pending_.empty())
        return;
    segments_.push_back(Segment::from_slice(pending_.bytes()));
    pending_ = {};
}

std::expected<void, ProtocolError> FrameBuilder::push_segment(Segment&& segment) {
    const std::size_t length = segment.size();
    if (!try_push_segment(std::move(segment)))
        return header_overflow(length);
    return {};
}

bool FrameBuilder::try_push_segment(Segment&& segment) {
    const auto bytes = segment.bytes();
    if (bytes.empty())
        return true;
    if (segment.form() == SegmentForm::SmallBytes)
        return try_append(bytes);
    flush_pending();
    closed_ = true;
    segments_.push_back(std::move(segment));
    return true;
}

std::expected<OutgoingFrame, ProtocolError> FrameBuilder::finish() && {
    flush_pending();
    std::uint64_t total = header_.size();
    for (const auto& segment : segments_) {
        if (__builtin_add_overflow(total, segment.size(), &total)) {
            return std::unexpected(protocol_errors::FrameLengthOverflow{});
        }
    }
    return OutgoingFrame(std::move(header_), std::move(segments_), total);
}

std::vector<std::uint8_t> outgoing_frame_bytes(const OutgoingFrame& frame) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(frame.total_length());
    for (const auto chunk : frame.chunks())
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return bytes;
}

OutgoingFrame flatten_outgoing_frame(const OutgoingFrame& frame) {
    const auto bytes = outgoing_frame_bytes(frame);
    FrameHeaderBytes header(bytes.size());
    if (!header.try_append(bytes))
        internal_fault("flattened frame fits its exact header");
    return OutgoingFrame(std::move(header), {}, bytes.size());
}

}  // namespace quorvelin::protocol
