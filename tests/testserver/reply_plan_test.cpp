/*
 * Checks both halves of sending a reply: build_reply_plan turns a request ID, a Reply and an
 * optional fault into a list of steps, and PlanRunner carries such a list out through a writer its
 * caller supplies. The first two tests compare whole plans byte for byte, so a change to the frame
 * layout or to where a frame is split shows here. The last test drives the runner with a fake
 * writer and made-up times, so it needs no socket and never sleeps.
 */
#include "quorvelin/testserver/reply_plan.hpp"

#include <gtest/gtest.h>

namespace quorvelin::testserver {
namespace {

using B = Bytes;
using Kind = ReplyStep::Kind;
using std::chrono::milliseconds;

// These helpers fill ReplyStep in field order: kind, bytes, pause, code. Fields that a kind does
// not use stay empty or zero, which lets plans be compared with ==.
ReplyStep write(B bytes) {
    return {Kind::Write, std::move(bytes), {}, 0};
}
ReplyStep pause(int ms) {
    return {Kind::Pause, {}, milliseconds(ms), 0};
}
ReplyStep end(Kind kind, std::uint64_t code = 0) {
    return {kind, {}, {}, code};
}

const Reply kPong{0x00, {'P', 'O', 'N', 'G'}};

TEST(ReplyPlan, WithoutAFaultWritesTheFrame) {
    // A frame is the status, the request ID, the payload length and the payload, and without a
    // fault it goes out as a single write.
    EXPECT_EQ(build_reply_plan(5, kPong, nullptr),
              (ReplyPlan{write({0x00, 0x05, 0x04, 'P', 'O', 'N', 'G'})}));
    // An ID of 300 needs two bytes: its low six bits, 0x2C, are joined to 0x80 to give 0xAC, and
    // 300 >> 6 gives 0x04.
    EXPECT_EQ(build_reply_plan(300, Reply{0x01, {}}, nullptr),
              (ReplyPlan{write({0x01, 0xAC, 0x04, 0x00})}));
}

TEST(ReplyPlan, FaultsShapeTheFrame) {
    struct Case {
        const char* name;
        RequestFault fault;
        ReplyPlan plan;
    };
    // Delays split a frame after the status byte and halfway through the payload, so PONG goes as
    // PO and NG. A mid-reply cut stops at that halfway point, or after the status byte when the
    // payload is empty. Non-canonical numbers are 0xF7 and eight little-endian bytes. The short
    // body announces 5 bytes and sends 4, and the oversized length announces 67108865 bytes and
    // sends none.
    const std::vector<Case> cases = {
        {"status and payload",
         {.status = 0x07, .payload = B{'x'}},
         {write({0x07, 0x05, 0x01, 'x'})}},
        {"request ID", {.request_id = 6}, {write({0x00, 0x06, 0x04, 'P', 'O', 'N', 'G'})}},
        {"non-canonical request ID",
         {.header = HeaderFault::NonCanonicalRequestId},
         {write({0x00, 0xF7, 5, 0, 0, 0, 0, 0, 0, 0, 0x04, 'P', 'O', 'N', 'G'})}},
        {"non-canonical payload length",
         {.header = HeaderFault::NonCanonicalPayloadLength},
         {write({0x00, 0x05, 0xF7, 4, 0, 0, 0, 0, 0, 0, 0, 'P', 'O', 'N', 'G'})}},
        {"oversized payload length",
         {.header = HeaderFault::OversizedPayloadLength},
         {write({0x00, 0x05, 0xE1, 0x00, 0x00, 0x40})}},
        {"short body",
         {.header = HeaderFault::ShortBody},
         {write({0x00, 0x05, 0x05, 'P', 'O', 'N', 'G'})}},
        {"delays at every point",
         {.delay_before_header = milliseconds(1),
          .delay_mid_header = milliseconds(2),
          .delay_mid_body = milliseconds(3)},
         {pause(1), write({0x00}), pause(2), write({0x05, 0x04, 'P', 'O'}), pause(3),
          write({'N', 'G'})}},
        {"no reply", {.delay_before_header = milliseconds(4), .no_reply = true}, {pause(4)}},
        {"close after the request",
         {.cut = Cut::CloseAfterRequest, .reset_code = 9},
         {end(Kind::Close, 9)}},
        {"reset after the request", {.cut = Cut::ResetAfterRequest}, {end(Kind::Reset)}},
        {"close mid-reply",
         {.cut = Cut::CloseMidReply},
         {write({0x00, 0x05, 0x04, 'P', 'O'}), end(Kind::Close)}},
        {"reset mid-reply without a payload",
         {.payload = B{}, .cut = Cut::ResetMidReply},
         {write({0x00}), end(Kind::Reset)}},
        {"finish mid-reply without a payload",
         {.payload = B{}, .cut = Cut::FinishMidReply},
         {write({0x00}), end(Kind::Finish)}},
        {"drop after the request",
         {.cut = Cut::DropAfterRequest, .reset_code = 9},
         {end(Kind::Drop, 9)}},
        {"drop mid-reply",
         {.cut = Cut::DropMidReply},
         {write({0x00, 0x05, 0x04, 'P', 'O'}), end(Kind::Drop)}},
        {"drop after the reply",
         {.cut = Cut::DropAfterReply},
         {write({0x00, 0x05, 0x04, 'P', 'O', 'N', 'G'}), end(Kind::Drop)}},
        {"close after the reply",
         {.cut = Cut::CloseAfterReply},
         {write({0x00, 0x05, 0x04, 'P', 'O', 'N', 'G'}), end(Kind::Hangup)}},
        {"reset after the reply",
         {.cut = Cut::ResetAfterReply, .reset_code = 3},
         {write({0x00, 0x05, 0x04, 'P', 'O', 'N', 'G'}), end(Kind::Reset, 3)}},
        {"close a while after the reply",
         {.delay_before_cut = milliseconds(2), .cut = Cut::CloseAfterReply},
         {write({0x00, 0x05, 0x04, 'P', 'O', 'N', 'G'}), pause(2), end(Kind::Hangup)}},
        {"stop a while after the reply",
         {.delay_before_cut = milliseconds(5), .cut = Cut::StopAfterReply, .reset_code = 3},
         {write({0x00, 0x05, 0x04, 'P', 'O', 'N', 'G'}), pause(5), end(Kind::Stop, 3)}},
        {"no cut, no pause after the reply",
         {.delay_before_cut = milliseconds(5)},
         {write({0x00, 0x05, 0x04, 'P', 'O', 'N', 'G'})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_reply_plan(5, kPong, &c.fault), c.plan);
    }
}

TEST(PlanRunner, WritesAcrossPartialWritesAndPauses) {
    PlanRunner runner;
    runner.start({write({1, 2, 3}), pause(50), write({4}), end(Kind::Close, 3)});
    B sink;
    // The writer captures this by reference, so raising it later acts like a socket that has room
    // again.
    std::size_t budget = 2;
    const PlanRunner::Writer writer =
        [&](std::span<const std::uint8_t> bytes) -> std::optional<std::size_t> {
        const std::size_t n = std::min(budget, bytes.size());
        sink.insert(sink.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        budget -= n;
        return n;
    };
    const auto t0 = PlanRunner::Clock::now();
    // Two of the three bytes fit, so the runner must remember that it stands inside the first step
    // and resume at byte 3.
    EXPECT_EQ(runner.advance(writer, t0), PlanRunner::State::Blocked);
    EXPECT_EQ(sink, (B{1, 2}));
    budget = 10;
    EXPECT_EQ(runner.advance(writer, t0), PlanRunner::State::Paused);
    // The pause counts from the time passed to the call that reached it, not from start().
    EXPECT_EQ(runner.resume_at(), t0 + milliseconds(50));
    EXPECT_EQ(runner.advance(writer, t0 + milliseconds(49)), PlanRunner::State::Paused);
    // One call goes on through the write of 4 to the ending step, whose code stays readable
    // afterwards although the runner is idle again.
    EXPECT_EQ(runner.advance(writer, t0 + milliseconds(50)), PlanRunner::State::Close);
    EXPECT_EQ(runner.ending_code(), 3u);
    EXPECT_EQ(sink, (B{1, 2, 3, 4}));
    EXPECT_TRUE(runner.idle());

    // An idle runner takes a new plan. A writer that returns nullopt reports a failed write,
    // unlike a short count, which only blocks.
    runner.start({write({9})});
    EXPECT_EQ(runner.advance([](auto) { return std::nullopt; }, t0), PlanRunner::State::Failed);
}

}  // namespace
}  // namespace quorvelin::testserver
