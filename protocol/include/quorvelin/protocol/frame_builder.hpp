#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "quorvelin/protocol/outgoing_frame.hpp"
#include "quorvelin/protocol/protocol_error.hpp"
#include "quorvelin/protocol/segment.hpp"
#include "quorvelin/protocol/small_bytes.hpp"
#include "quorvelin/protocol/small_vector.hpp"

namespace quorvelin::protocol {

// Assembles one frame. Small bytes go to the header until the first owned or stable
// segment closes it; after that they collect into a pending run that becomes a segment
// of its own, so the wire order is always the order of appends and pushes.
class FrameBuilder {
  public:
    explicit FrameBuilder(std::size_t header_capacity) : own_(std::in_place), frame_(&*own_) {
        frame_->restart(header_capacity);
    }
    // Builds in `frame` itself, which gives up what it held: the frame is made where its
    // holder keeps it, and finish_in_place leaves it there.
    FrameBuilder(OutgoingFrame& frame, std::size_t header_capacity) : frame_(&frame) {
        frame.restart(header_capacity);
    }
    // Pinned: frame_ may point into the builder itself.
    FrameBuilder(const FrameBuilder&) = delete;
    FrameBuilder& operator=(const FrameBuilder&) = delete;

    // Fails with FrameLength (the capacity, the length it would reach) when the header
    // would overflow; nothing is added then.
    std::expected<void, ProtocolError> append(std::span<const std::uint8_t> bytes) {
        if (!try_append(bytes))
            return header_overflow(bytes.size());
        return {};
    }
    // An empty segment is dropped and does not close the header. Small bytes are copied
    // and the segment is left as it was; any other form is moved in.
    std::expected<void, ProtocolError> push_segment(Segment&& segment);
    // append and push_segment answering only whether the bytes fit: for a writer that
    // starts over when the header overflows, and has no use for the error.
    bool try_append(std::span<const std::uint8_t> bytes) {
        if (closed_) {
            pending_.append(bytes);
            return true;
        }
        return frame_->header_.try_append(bytes);
    }
    bool try_push_segment(Segment&& segment);
    // FrameLengthOverflow when the total length does not fit in 64 bits.
    std::expected<OutgoingFrame, ProtocolError> finish() &&;
    // finish for a builder made over a frame: the frame is complete where it is.
    std::expected<void, ProtocolError> finish_in_place() &&;

    std::size_t header_capacity() const { return frame_->header_.capacity(); }

  private:
    void flush_pending();
    std::unexpected<ProtocolError> header_overflow(std::size_t adding) const;

    std::optional<OutgoingFrame> own_;  // empty when building in a frame held elsewhere
    OutgoingFrame* frame_;
    SmallBytes<SEGMENT_INLINE_MAX> pending_;
    bool closed_ = false;
};

inline FrameBuilder frame_builder_new(std::size_t header_capacity) {
    return FrameBuilder(header_capacity);
}
inline std::expected<void, ProtocolError> frame_builder_append(
    FrameBuilder& builder, std::span<const std::uint8_t> bytes) {
    return builder.append(bytes);
}
inline std::expected<void, ProtocolError> frame_builder_push_segment(FrameBuilder& builder,
                                                                     Segment segment) {
    return builder.push_segment(std::move(segment));
}
inline std::expected<OutgoingFrame, ProtocolError> frame_builder_finish(FrameBuilder&& builder) {
    return std::move(builder).finish();
}

}  // namespace quorvelin::protocol
