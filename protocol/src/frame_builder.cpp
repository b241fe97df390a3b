/*
 * Assembles an outgoing frame as header bytes followed by segments, and turns a frame back into
 * plain bytes. Small segments are copied through try_append, while any other non-empty segment is
 * moved into the frame's list and marks the builder closed. Pending bytes are flushed ahead of
 * each such segment, which keeps the wire order. finish_in_place has to run last, since it flushes
 * what remains and sets the total length.
 */
#include "quorvelin/protocol/frame_builder.hpp"

#include <algorithm>

#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::protocol {

FrameHeaderBytes::FrameHeaderBytes(std::size_t capacity)
    : capacity_(capacity <= OUTGOING_HEADER_INLINE_MAX ? OUTGOING_HEADER_INLINE_MAX : capacity) {
    if (capacity > OUTGOING_HEADER_INLINE_MAX) {
        // The bytes start uninitialised, so only what has been appended may be read.
        heap_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        heap_size_ = capacity;
    }
}

void FrameHeaderBytes::restart(std::size_t capacity) {
    len_ = 0;
    if (capacity <= OUTGOING_HEADER_INLINE_MAX) {
        heap_.reset();
        capacity_ = OUTGOING_HEADER_INLINE_MAX;
        return;
    }
    // heap_size_ survives a move that took heap_, so the buffer itself is tested too.
    if (heap_ == nullptr || heap_size_ < capacity) {
        heap_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        heap_size_ = capacity;
    }
    // The limit is the capacity asked for, not the buffer's size: a kept 5000-byte buffer
    // restarted for 3000 takes 3000.
    capacity_ = capacity;
}

void OutgoingFrame::restart(std::size_t header_capacity) {
    header_.restart(header_capacity);
    segments_.clear();
    total_length_ = 0;
}

std::unexpected<ProtocolError> FrameBuilder::header_overflow(std::size_t adding) const {
    // The sum cannot overflow: both parts are sizes of memory already held.
    const FrameHeaderBytes& header = frame_->header_;
    return std::unexpected(
        ProtocolError(protocol_errors::FrameLength{header.capacity(), header.size() + adding}));
}

void FrameBuilder::flush_pending() {
    if (pending_.empty())
        return;
    frame_->segments_.push_back(Segment::from_slice(pending_.bytes()));
    pending_ = {};
}

std::expected<void, ProtocolError> FrameBuilder::push_segment(Segment&& segment) {
    // Read before the move, because the error needs the length after the segment has been handed
    // on.
    const std::size_t length = segment.size();
    if (!try_push_segment(std::move(segment)))
        return header_overflow(length);
    return {};
}

bool FrameBuilder::try_push_segment(Segment&& segment) {
    const auto bytes = segment.bytes();
    // An empty segment is dropped before it can close the header.
    if (bytes.empty())
        return true;
    if (segment.form() == SegmentForm::SmallBytes)
        return try_append(bytes);
    // Bytes appended earlier must come before this segment on the wire.
    flush_pending();
    closed_ = true;
    frame_->segments_.push_back(std::move(segment));
    return true;
}

std::expected<void, ProtocolError> FrameBuilder::finish_in_place() && {
    flush_pending();
    OutgoingFrame& frame = *frame_;
    std::uint64_t total = frame.header_.size();
    for (const auto& segment : frame.segments_) {
        if (__builtin_add_overflow(total, segment.size(), &total)) {
            return std::unexpected(protocol_errors::FrameLengthOverflow{});
        }
    }
    frame.total_length_ = total;
    return {};
}

std::expected<OutgoingFrame, ProtocolError> FrameBuilder::finish() && {
    if (auto finished = std::move(*this).finish_in_place(); !finished)
        return std::unexpected(std::move(finished.error()));
    // The frame the builder worked on is left moved-from.
    return std::move(*frame_);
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
    // Sized from the copied bytes, so the append below has room for all of them.
    FrameHeaderBytes header(bytes.size());
    if (!header.try_append(bytes))
        internal_fault("flattened frame fits its exact header");
    return OutgoingFrame(std::move(header), {}, bytes.size());
}

}  // namespace quorvelin::protocol
