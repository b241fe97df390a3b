#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "quorvelin/protocol/small_bytes.hpp"
#include "quorvelin/protocol/stable_owner.hpp"

namespace quorvelin::protocol {

// Longest run a small-bytes segment keeps inline.
inline constexpr std::size_t SEGMENT_INLINE_MAX = 32;

enum class SegmentForm : std::uint8_t {
    SmallBytes,   // a copy of the bytes
    OwnedRange,   // a range of an owned buffer
    StableRange,  // bytes borrowed from a stable owner
};

// One run of frame bytes. Move-only; reading its bytes never changes it, so a finished
// frame can be read from several threads at once.
class Segment {
  public:
    // An empty small-bytes segment.
    Segment() = default;

    static Segment from_slice(std::span<const std::uint8_t> bytes);
    // The whole buffer, without copying.
    static Segment owned(std::vector<std::uint8_t> buffer);
    // buffer[start..end]; the range is checked when the bytes are read.
    static Segment owned_range(std::vector<std::uint8_t> buffer, std::size_t start,
                               std::size_t end);
    // owner->bytes()[start..end]; the range is checked when the bytes are read.
    static Segment shared_owner(std::shared_ptr<const StableByteOwner> owner, std::size_t start,
                                std::size_t end);
    // All of the owner's bytes; their length is recorded now and checked on every read.
    static Segment boxed_owner(std::unique_ptr<const StableByteOwner> owner);
    // All of the lease's bytes; their length is recorded now and checked on every read.
    static Segment pool_lease(StableOwnerLease lease);

    Segment(Segment&&) noexcept = default;
    Segment& operator=(Segment&&) noexcept = default;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment() = default;

    SegmentForm form() const;
    // The visible bytes. An owner or range that broke its promise is an internal fault.
    std::span<const std::uint8_t> bytes() const {
        // Most segments of a request are small copies: no visit for them.
        if (const auto* small = std::get_if<Small>(&form_)) {
            return small->bytes.bytes();
        }
        return held_bytes();
    }
    std::size_t size() const { return bytes().size(); }

  private:
    struct Small {
        SmallBytes<SEGMENT_INLINE_MAX> bytes;
    };
    struct Owned {
        std::vector<std::uint8_t> buffer;
        std::size_t start;
        std::size_t end;
    };
    struct Shared {
        std::shared_ptr<const StableByteOwner> owner;
        std::size_t start;
        std::size_t end;
    };
    struct Boxed {
        std::unique_ptr<const StableByteOwner> owner;
        std::size_t length;
    };
    struct Leased {
        StableOwnerLease lease;
        std::size_t length;
    };
    using Form = std::variant<Small, Owned, Shared, Boxed, Leased>;

    explicit Segment(Form form) : form_(std::move(form)) {}
    std::span<const std::uint8_t> held_bytes() const;

    Form form_;
};

inline std::span<const std::uint8_t> segment_bytes(const Segment& segment) {
    return segment.bytes();
}
inline Segment segment_from_slice(std::span<const std::uint8_t> bytes) {
    return Segment::from_slice(bytes);
}

}  // namespace quorvelin::protocol
