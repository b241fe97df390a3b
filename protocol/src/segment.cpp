/*
 * Wraps byte ranges held in different ways, inline, in an owned vector or through a stable owner,
 * behind one Segment type. The factories record a range or length along with the storage, and
 * held_bytes compares it with the storage on each call before giving out a view. A mismatch goes
 * to internal_fault rather than coming back as an error value.
 */
#include "quorvelin/protocol/segment.hpp"

#include "overloaded.hpp"
#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin::protocol {

Segment Segment::from_slice(std::span<const std::uint8_t> bytes) {
    return Segment(Small{SmallBytes<SEGMENT_INLINE_MAX>(bytes)});
}

Segment Segment::owned(std::vector<std::uint8_t> buffer) {
    // Read before the move, which leaves the vector without its contents.
    const auto end = buffer.size();
    return Segment(Owned{std::move(buffer), 0, end});
}

// The range is not checked here; held_bytes does that when the bytes are asked for.
Segment Segment::owned_range(std::vector<std::uint8_t> buffer, std::size_t start, std::size_t end) {
    return Segment(Owned{std::move(buffer), start, end});
}

Segment Segment::shared_owner(std::shared_ptr<const StableByteOwner> owner, std::size_t start,
                              std::size_t end) {
    if (!owner)
        internal_fault("stable byte owner is present");
    return Segment(Shared{std::move(owner), start, end});
}

Segment Segment::boxed_owner(std::unique_ptr<const StableByteOwner> owner) {
    if (!owner)
        internal_fault("stable byte owner is present");
    // Kept so that held_bytes can notice an owner whose visible length has changed since.
    const auto length = owner->bytes().size();
    return Segment(Boxed{std::move(owner), length});
}

Segment Segment::pool_lease(StableOwnerLease lease) {
    // A zero token counts as length 0 without asking the pool. The length must be read before the
    // lease is moved away.
    const auto length = lease.token() == 0 ? 0 : lease.pool()->bytes(lease.token()).size();
    return Segment(Leased{std::move(lease), length});
}

SegmentForm Segment::form() const {
    // The cases follow the order of the variant's alternatives, so reordering those changes the
    // answer. Shared, boxed and leased storage all report StableRange.
    switch (form_.index()) {
        case 0:
            return SegmentForm::SmallBytes;
        case 1:
            return SegmentForm::OwnedRange;
        default:
            return SegmentForm::StableRange;
    }
}

std::span<const std::uint8_t> Segment::held_bytes() const {
    return std::visit(
        detail::Overloaded{
            [](const Small& s) { return s.bytes.bytes(); },
            [](const Owned& s) {
                // Testing start against end first keeps the unsigned subtraction below from
                // wrapping: start 5 with end 3 stops here.
                if (s.start > s.end || s.end > s.buffer.size()) {
                    internal_fault("owned byte range remains within its buffer");
                }
                return std::span<const std::uint8_t>(s.buffer).subspan(s.start, s.end - s.start);
            },
            [](const Shared& s) {
                const auto bytes = s.owner->bytes();
                // The owner may show more bytes than the range needs, while the boxed and leased
                // forms require the exact length.
                if (s.end < s.start || s.end > bytes.size()) {
                    internal_fault("stable byte owner changed its visible length");
                }
                return bytes.subspan(s.start, s.end - s.start);
            },
            [](const Boxed& s) {
                const auto bytes = s.owner->bytes();
                if (bytes.size() != s.length) {
                    internal_fault("stable byte owner changed its visible length");
                }
                return bytes;
            },
            [](const Leased& s) {
                if (s.lease.token() == 0) {
                    internal_fault("stable owner lease retains a live token");
                }
                const auto bytes = s.lease.pool()->bytes(s.lease.token());
                if (bytes.size() != s.length) {
                    internal_fault("stable byte owner pool changed its visible length");
                }
                return bytes;
            },
        },
        form_);
}

}  // namespace quorvelin::protocol
