#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "quorvelin/protocol/segment.hpp"
#include "quorvelin/protocol/small_vector.hpp"

namespace quorvelin::protocol {

// Headers up to this size are held inline.
inline constexpr std::size_t OUTGOING_HEADER_INLINE_MAX = 64;

// The contiguous leading bytes of a frame. Its capacity is fixed at creation or restart:
// up to 64 is held inline (with capacity 64), more in one heap buffer of at least that size.
class FrameHeaderBytes {
  public:
    explicit FrameHeaderBytes(std::size_t capacity);

    FrameHeaderBytes(FrameHeaderBytes&&) noexcept = default;
    FrameHeaderBytes& operator=(FrameHeaderBytes&&) noexcept = default;

    // Empty again, with the capacity a new header of `capacity` would have. A heap buffer
    // already big enough is kept rather than allocated again.
    void restart(std::size_t capacity);

    // Appends all of `bytes`, or nothing when they do not fit.
    bool try_append(std::span<const std::uint8_t> bytes) {
        if (bytes.size() > capacity_ - len_)
            return false;
        if (!bytes.empty())
            std::memcpy(data() + len_, bytes.data(), bytes.size());
        len_ += bytes.size();
        return true;
    }

    std::span<const std::uint8_t> bytes() const { return {data(), len_}; }
    std::size_t size() const { return len_; }
    std::size_t capacity() const { return capacity_; }
    bool is_inline() const { return heap_ == nullptr; }

  private:
    const std::uint8_t* data() const { return heap_ ? heap_.get() : inline_.data(); }
    std::uint8_t* data() { return heap_ ? heap_.get() : inline_.data(); }

    std::array<std::uint8_t, OUTGOING_HEADER_INLINE_MAX> inline_{};
    std::unique_ptr<std::uint8_t[]> heap_;
    std::size_t heap_size_ = 0;  // what heap_ holds, which may exceed capacity_ after a restart
    std::size_t capacity_;
    std::size_t len_ = 0;
};

// A finished request frame: the header, then each segment's visible bytes. Immutable;
// several holders may read it at once (share it through std::shared_ptr<const ...>).
class OutgoingFrame {
  public:
    // No bytes: a frame to be built in place (encode_request_with_layout_into).
    OutgoingFrame() : header_(0), total_length_(0) {}
    OutgoingFrame(OutgoingFrame&&) noexcept = default;
    OutgoingFrame& operator=(OutgoingFrame&&) noexcept = default;

    std::span<const std::uint8_t> header() const { return header_.bytes(); }
    const SmallVector<Segment, 2>& segments() const { return segments_; }
    std::uint64_t total_length() const { return total_length_; }
    bool header_is_inline() const { return header_.is_inline(); }

    // The byte runs in wire order: the header, then one per segment.
    std::size_t chunk_count() const { return 1 + segments_.size(); }
    std::span<const std::uint8_t> chunk(std::size_t index) const {
        return index == 0 ? header_.bytes() : segments_[index - 1].bytes();
    }

    class ChunkIterator {
      public:
        using value_type = std::span<const std::uint8_t>;
        using difference_type = std::ptrdiff_t;

        ChunkIterator() = default;
        ChunkIterator(const OutgoingFrame* frame, std::size_t index)
            : frame_(frame), index_(index) {}
        value_type operator*() const { return frame_->chunk(index_); }
        ChunkIterator& operator++() {
            ++index_;
            return *this;
        }
        ChunkIterator operator++(int) {
            auto copy = *this;
            ++index_;
            return copy;
        }
        bool operator==(const ChunkIterator&) const = default;

      private:
        const OutgoingFrame* frame_ = nullptr;
        std::size_t index_ = 0;
    };

    struct Chunks {
        const OutgoingFrame* frame;
        ChunkIterator begin() const { return {frame, 0}; }
        ChunkIterator end() const { return {frame, frame->chunk_count()}; }
    };

    Chunks chunks() const { return Chunks{this}; }

  private:
    friend class FrameBuilder;
    friend OutgoingFrame flatten_outgoing_frame(const OutgoingFrame& frame);

    void restart(std::size_t header_capacity);

    OutgoingFrame(FrameHeaderBytes header, SmallVector<Segment, 2> segments,
                  std::uint64_t total_length)
        : header_(std::move(header)), segments_(std::move(segments)), total_length_(total_length) {}

    FrameHeaderBytes header_;
    SmallVector<Segment, 2> segments_;
    std::uint64_t total_length_;
};

inline OutgoingFrame::Chunks outgoing_frame_chunks(const OutgoingFrame& frame) {
    return frame.chunks();
}

// Every byte of the frame, in wire order, in one vector.
std::vector<std::uint8_t> outgoing_frame_bytes(const OutgoingFrame& frame);

// A frame with the same bytes held entirely in its header, without segments.
OutgoingFrame flatten_outgoing_frame(const OutgoingFrame& frame);

}  // namespace quorvelin::protocol
