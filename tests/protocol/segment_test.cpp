/*
 * Exercises the ways a Segment can hold bytes: small copies, owned buffers with or without a
 * range, shared or boxed owners, and leases from a pool. Reading goes through bytes(), which
 * checks ranges and compares an owner's current length with the one seen when the segment was
 * made. Two test doubles let that length change after construction and record released tokens. The
 * last test shows how segments add to a frame's length on completion.
 */
#include "quorvelin/protocol/segment.hpp"

#include <gtest/gtest.h>

#include "byte_runs.hpp"
#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/protocol/response_frame.hpp"

namespace quorvelin::protocol {
namespace {

using test::Bytes;

using test::copy;
using test::iota_bytes;

// An owner whose visible length a test can change, to break its promise on purpose.
class ShrinkableOwner final : public StableByteOwner {
  public:
    // visible_ reads bytes_.size() after the move into bytes_, which works only because bytes_ is
    // declared first.
    explicit ShrinkableOwner(Bytes bytes) : bytes_(std::move(bytes)), visible_(bytes_.size()) {}
    std::span<const std::uint8_t> bytes() const override { return {bytes_.data(), visible_}; }
    // Needs a visible length above zero, since the unsigned counter would otherwise wrap.
    void shrink() { --visible_; }

  private:
    Bytes bytes_;
    std::size_t visible_;
};

// Tokens start at 1, so token 2 selects runs_[1]. Token 0 means no lease; here 0 - 1 would wrap
// and at() would throw.
class CountingPool final : public StableByteOwnerPool {
  public:
    std::span<const std::uint8_t> bytes(std::uint64_t token) const override {
        return {runs_.at(token - 1).data(), runs_.at(token - 1).size()};
    }
    void release(std::uint64_t token) override { released.push_back(token); }

    std::vector<Bytes> runs_{iota_bytes(5), iota_bytes(7, 100)};
    // Keeps tokens in release order, duplicates included, so a double release shows up.
    std::vector<std::uint64_t> released;
};

TEST(Segment, FormsShowTheirVisibleBytes) {
    // The source vector is a temporary that dies with this statement, so the segment must keep its
    // own copy.
    const auto small = Segment::from_slice(iota_bytes(3));
    EXPECT_EQ(small.form(), SegmentForm::SmallBytes);
    EXPECT_EQ(copy(small.bytes()), iota_bytes(3));

    const auto long_small = Segment::from_slice(iota_bytes(40));
    EXPECT_EQ(copy(long_small.bytes()), iota_bytes(40));

    // The end index is exclusive: 2 to 5 yields the bytes 2, 3 and 4.
    const auto range = Segment::owned_range(iota_bytes(10), 2, 5);
    EXPECT_EQ(range.form(), SegmentForm::OwnedRange);
    EXPECT_EQ(copy(range.bytes()), (Bytes{2, 3, 4}));

    auto shared = std::make_shared<ShrinkableOwner>(iota_bytes(8));
    const auto borrowed = Segment::shared_owner(shared, 1, 3);
    EXPECT_EQ(borrowed.form(), SegmentForm::StableRange);
    EXPECT_EQ(copy(borrowed.bytes()), (Bytes{1, 2}));

    const auto boxed = Segment::boxed_owner(std::make_unique<ShrinkableOwner>(iota_bytes(4)));
    EXPECT_EQ(copy(boxed.bytes()), iota_bytes(4));

    auto pool = std::make_shared<CountingPool>();
    const auto leased = Segment::pool_lease(StableOwnerLease(pool, 2));
    EXPECT_EQ(copy(leased.bytes()), iota_bytes(7, 100));
}

TEST(Segment, OwnedBufferIsHeldNotCopied) {
    Bytes buffer = iota_bytes(1000);
    // Taken before the move, because the vector's contents are unspecified afterwards. An equal
    // address later proves the heap buffer was handed over.
    const auto* address = buffer.data();
    const auto segment = Segment::owned(std::move(buffer));
    EXPECT_EQ(segment.bytes().data(), address);
    EXPECT_EQ(segment.size(), 1000u);
}

TEST(Segment, BrokenRangesAndOwnersAreInternalFaults) {
    // Segments are built before the try block is entered, so a bad range must be accepted by the
    // factory and fault only when bytes() is called.
    const auto expect_fault = [](const Segment& segment, std::string_view text) {
        try {
            (void)segment.bytes();
            ADD_FAILURE() << "no fault for " << text;
        } catch (const InternalFault& fault) {
            EXPECT_EQ(std::string_view(fault.what()), text);
        }
    };
    expect_fault(Segment::owned_range(iota_bytes(10), 5, 4),
                 "owned byte range remains within its buffer");
    expect_fault(Segment::owned_range(iota_bytes(10), 0, 11),
                 "owned byte range remains within its buffer");

    auto shared = std::make_shared<ShrinkableOwner>(iota_bytes(8));
    const auto borrowed = Segment::shared_owner(shared, 0, 8);
    // Shrinking must follow construction: the segment expects 8 bytes and now finds 7. Shrinking
    // earlier would simply record the smaller length.
    shared->shrink();
    expect_fault(borrowed, "stable byte owner changed its visible length");

    auto owner = std::make_unique<ShrinkableOwner>(iota_bytes(8));
    // The raw pointer stays usable after the move because the segment keeps the owner alive.
    auto* raw = owner.get();
    const auto boxed = Segment::boxed_owner(std::move(owner));
    raw->shrink();
    expect_fault(boxed, "stable byte owner changed its visible length");

    auto pool = std::make_shared<CountingPool>();
    const auto leased = Segment::pool_lease(StableOwnerLease(pool, 1));
    pool->runs_[0].pop_back();
    expect_fault(leased, "stable byte owner pool changed its visible length");
    // The zero token has to be caught before the pool is asked for bytes, or the fault text would
    // not match.
    expect_fault(Segment::pool_lease(StableOwnerLease(pool, 0)),
                 "stable owner lease retains a live token");
}

TEST(Segment, LeaseReleasesItsTokenExactlyOnce) {
    auto pool = std::make_shared<CountingPool>();
    {
        auto segment = Segment::pool_lease(StableOwnerLease(pool, 2));
        // Both objects are destroyed at the end of this block, yet one release is expected, so
        // moving must leave the source without a token.
        Segment moved = std::move(segment);
        EXPECT_TRUE(pool->released.empty());
    }
    EXPECT_EQ(pool->released, (std::vector<std::uint64_t>{2}));

    StableOwnerLease lease(pool, 1);
    lease.release();
    EXPECT_EQ(lease.token(), 0u);
    // The first release set the token to 0, which makes this one a no-op. The empty lease below
    // likewise releases nothing.
    lease.release();
    { StableOwnerLease empty(pool, 0); }
    EXPECT_EQ(pool->released, (std::vector<std::uint64_t>{2, 1}));
}

TEST(IncomingFrame, BodySegmentsFollowTheBodyOnCompletion) {
    ResponseHeaderBuffer header;
    for (const std::uint8_t byte : {0x00, 0x05, 0x0A})
        ASSERT_TRUE(header.push(byte));
    auto frame = incoming_frame_new(header, iota_bytes(4));
    // Construction checks the body alone; completion checks body plus segments.
    ASSERT_FALSE(frame);
    // The header declares 10 payload bytes, so an empty body is refused too; segments to be added
    // later do not excuse a short body.
    frame = incoming_frame_new(header, Bytes{});
    ASSERT_FALSE(frame);

    ResponseHeaderBuffer exact;
    for (const std::uint8_t byte : {0x00, 0x05, 0x04})
        ASSERT_TRUE(exact.push(byte));
    auto built = incoming_frame_new(exact, iota_bytes(4));
    ASSERT_TRUE(built);
    EXPECT_TRUE(built->body_segments().empty());
    auto done = finish_response_frame(std::move(*built));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload, iota_bytes(4));

    auto with_segment = incoming_frame_new(exact, iota_bytes(4));
    ASSERT_TRUE(with_segment);
    // Adding the segment reports nothing. The mismatch appears on completion, where 3 header, 4
    // body and 2 segment bytes make 9 against the declared 7.
    with_segment->add_body_segment(Segment::from_slice(iota_bytes(2)));
    const auto too_long = finish_response_frame(std::move(*with_segment));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), ProtocolError(protocol_errors::FrameLength{7, 9}));
}

}  // namespace
}  // namespace quorvelin::protocol
