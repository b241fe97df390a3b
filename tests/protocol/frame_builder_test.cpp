/*
 * Pins how a frame is put together from one bounded header and the segments that follow it.
 * Appended bytes and small segments go into the header until a non-empty owned segment is pushed;
 * after that, small bytes gather in a pending segment, which the next owned segment or the finish
 * closes. Finishing consumes the builder, and the frame's chunks, header first, then give the
 * bytes in wire order. The contents are mostly counting runs, so a lost or misplaced byte shows up
 * in the comparison.
 */
#include "quorvelin/protocol/frame_builder.hpp"

#include <gtest/gtest.h>

#include "byte_runs.hpp"

namespace quorvelin::protocol {
namespace {

using test::Bytes;

using test::copy;
using test::iota_bytes;

// Also when one frame is built into again and again, whatever header it held before.
TEST(FrameBuilder, HeaderCapacityIsSixtyFourInlineOrExactlyTheRequestedSize) {
    struct Case {
        std::size_t requested;
        std::size_t capacity;
    };
    OutgoingFrame reused;
    // The sizes go up and down on purpose: the reused frame passes from an inline header to a
    // longer one and back, as when 150 is followed by 1, which gives 64 again.
    for (const auto c : {Case{0, 64}, Case{3, 64}, Case{64, 64}, Case{100, 100}, Case{80, 80},
                         Case{65, 65}, Case{200, 200}, Case{150, 150}, Case{1, 64}, Case{90, 90}}) {
        SCOPED_TRACE(c.requested);
        // Fills the header to its last byte and then asks for one more. With a capacity of 100 the
        // error must carry 100 as the limit and 101 as the length that was needed.
        const auto fill = [&c](FrameBuilder& builder) {
            EXPECT_EQ(builder.header_capacity(), c.capacity);
            ASSERT_TRUE(builder.append(iota_bytes(c.capacity, 7)));
            const auto overflow = builder.append(Bytes{0xFF});
            ASSERT_FALSE(overflow);
            EXPECT_EQ(overflow.error(),
                      ProtocolError(protocol_errors::FrameLength{c.capacity, c.capacity + 1}));
        };
        FrameBuilder builder(c.requested);
        fill(builder);
        // A refused append adds nothing.
        const auto frame = std::move(builder).finish();
        ASSERT_TRUE(frame);
        FrameBuilder into(reused, c.requested);
        fill(into);
        ASSERT_TRUE(std::move(into).finish_in_place());
        // A braced list needs one pointer type for all its elements; the finished frame is const
        // and the reused one is not, hence the cast.
        for (const OutgoingFrame* built : {&*frame, static_cast<const OutgoingFrame*>(&reused)}) {
            EXPECT_EQ(built->total_length(), c.capacity);
            EXPECT_EQ(copy(built->header()), iota_bytes(c.capacity, 7));
            EXPECT_EQ(built->header_is_inline(), c.capacity == 64);
        }
    }
}

// A request for 4 bytes still gets the 64 inline ones, so 60 fit and 5 more would make 65. The
// refused segment does not start a chunk of its own.
TEST(FrameBuilder, SmallSegmentsAreCopiedIntoTheOpenHeaderAndCanOverflowIt) {
    FrameBuilder builder(4);
    ASSERT_TRUE(builder.push_segment(Segment::from_slice(iota_bytes(60))));
    const auto overflow = builder.push_segment(Segment::from_slice(iota_bytes(5)));
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), ProtocolError(protocol_errors::FrameLength{64, 65}));
    const auto frame = std::move(builder).finish();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->chunk_count(), 1u);
    EXPECT_EQ(copy(frame->header()), iota_bytes(60));
}

// Only an owned segment with bytes in it closes the header. Here the 3 appended after the empty
// one still joins 1 and 2, and no segment is made.
TEST(FrameBuilder, EmptyOwnedRangeLeavesTheHeaderOpen) {
    FrameBuilder builder(8);
    ASSERT_TRUE(builder.append(Bytes{1, 2}));
    ASSERT_TRUE(builder.push_segment(Segment::owned(Bytes{})));
    ASSERT_TRUE(builder.append(Bytes{3}));
    const auto frame = std::move(builder).finish();
    ASSERT_TRUE(frame);
    EXPECT_EQ(copy(frame->header()), (Bytes{1, 2, 3}));
    EXPECT_TRUE(frame->segments().empty());
}

// The header is closed once the 50 owned bytes are pushed, so 7, 8, 9 cannot go back into it
// without overtaking them. They become a small segment between the two owned ones, 95 bytes in
// all.
TEST(FrameBuilder, BytesAfterALargeSegmentKeepWireOrder) {
    FrameBuilder builder(2);
    ASSERT_TRUE(builder.append(Bytes{0xA0, 0xA1}));
    ASSERT_TRUE(builder.push_segment(Segment::owned(iota_bytes(50))));
    ASSERT_TRUE(builder.append(Bytes{7, 8, 9}));
    ASSERT_TRUE(builder.push_segment(Segment::owned(iota_bytes(40, 100))));
    const auto frame = std::move(builder).finish();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->segments().size(), 3u);
    EXPECT_EQ(frame->segments()[0].form(), SegmentForm::OwnedRange);
    EXPECT_EQ(frame->segments()[1].form(), SegmentForm::SmallBytes);
    EXPECT_EQ(copy(frame->segments()[1].bytes()), (Bytes{7, 8, 9}));
    EXPECT_EQ(frame->segments()[2].form(), SegmentForm::OwnedRange);
    EXPECT_EQ(frame->total_length(), 2u + 50 + 3 + 40);

    Bytes expected{0xA0, 0xA1};
    for (const auto& part : {iota_bytes(50), Bytes{7, 8, 9}, iota_bytes(40, 100)}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(outgoing_frame_bytes(*frame), expected);
}

// No further owned segment comes to close the pending bytes, so the finish must do it; otherwise
// the two 9s would be lost.
TEST(FrameBuilder, TrailingPendingBytesBecomeTheLastSegment) {
    FrameBuilder builder(1);
    ASSERT_TRUE(builder.append(Bytes{1}));
    ASSERT_TRUE(builder.push_segment(Segment::owned(iota_bytes(3))));
    ASSERT_TRUE(builder.push_segment(Segment::from_slice(Bytes{9, 9})));
    const auto frame = std::move(builder).finish();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->chunk_count(), 3u);
    EXPECT_EQ(copy(frame->chunk(2)), (Bytes{9, 9}));
}

TEST(OutgoingFrame, ChunksAndFlattening) {
    FrameBuilder builder(20);
    ASSERT_TRUE(builder.append(iota_bytes(20)));
    Bytes value = iota_bytes(1000, 20);
    const auto* address = value.data();
    ASSERT_TRUE(builder.push_segment(Segment::owned(std::move(value))));
    const auto frame = std::move(builder).finish();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->total_length(), 1020u);

    std::vector<Bytes> chunks;
    for (const auto chunk : outgoing_frame_chunks(*frame))
        chunks.push_back(copy(chunk));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], iota_bytes(20));
    // Moving a vector keeps its buffer, so the same address proves that the 1000 bytes were never
    // copied on their way into the frame.
    EXPECT_EQ(frame->chunk(1).data(), address);

    // Flattening joins everything into the header alone: 1020 bytes are past the 64 inline ones,
    // while the 3 bytes below stay inline.
    const auto flat = flatten_outgoing_frame(*frame);
    EXPECT_EQ(flat.total_length(), 1020u);
    EXPECT_EQ(flat.chunk_count(), 1u);
    EXPECT_FALSE(flat.header_is_inline());
    EXPECT_EQ(copy(flat.header()), outgoing_frame_bytes(*frame));

    FrameBuilder small(3);
    ASSERT_TRUE(small.append(Bytes{1, 2, 3}));
    const auto short_frame = std::move(small).finish();
    ASSERT_TRUE(short_frame);
    EXPECT_TRUE(flatten_outgoing_frame(*short_frame).header_is_inline());
}

}  // namespace
}  // namespace quorvelin::protocol
