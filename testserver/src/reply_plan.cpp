/*
 * Turns a reply, and the fault set for its request if there is one, into an ordered list of steps,
 * then carries the steps out piece by piece. Without a fault build_reply_plan makes a single write
 * step; otherwise it builds a Frame with the faulty header and splits it into writes, pauses and
 * at most one ending. PlanRunner keeps its place in the list between calls, so its owner calls
 * start once per plan and then advance again after each pause or blocked write until the plan
 * ends.
 */
#include "quorvelin/testserver/reply_plan.hpp"

#include <algorithm>
#include <utility>

#include "quorvelin/protocol/limits.hpp"
#include "quorvelin/protocol/vu128.hpp"

namespace quorvelin::testserver {

namespace {

// The 9-byte long form, which is never canonical below 2^56.
void append_long_form(Bytes& out, std::uint64_t value) {
    // The marker is followed by all eight bytes, lowest first, so 5 becomes F7 05 and then seven
    // zero bytes.
    out.push_back(0xF7);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The header is built here; the payload is written from wherever it lies.
struct Frame {
    Bytes header;
    SharedBytes payload;
    std::size_t size() const { return header.size() + payload.size(); }
};

// Only the field named by the header fault is spoiled; the other header fields are written as in a
// correct reply.
Frame build_frame(std::uint8_t status, std::uint64_t request_id, SharedBytes payload,
                  HeaderFault header) {
    Frame frame;
    frame.header.push_back(status);
    if (header == HeaderFault::NonCanonicalRequestId) {
        append_long_form(frame.header, request_id);
    } else {
        append_vu128(frame.header, request_id);
    }
    switch (header) {
        case HeaderFault::NonCanonicalPayloadLength:
            append_long_form(frame.header, payload.size());
            break;
        // The announced length is one past the limit, and the early return leaves the payload
        // empty. frame.size() then counts the header alone, so a cut in the middle lands inside
        // the header.
        case HeaderFault::OversizedPayloadLength:
            append_vu128(frame.header, protocol::MAX_PAYLOAD_LEN + 1);
            return frame;
        // Ten payload bytes are announced as eleven, so a reader that goes by the length waits for
        // a byte that does not come.
        case HeaderFault::ShortBody:
            append_vu128(frame.header, payload.size() + 1);
            break;
        case HeaderFault::None:
        case HeaderFault::NonCanonicalRequestId:
            append_vu128(frame.header, payload.size());
            break;
    }
    frame.payload = std::move(payload);
    return frame;
}

// Smaller payloads are cheaper to copy behind their header than to write on their own.
constexpr std::size_t kSharedPayloadMinimum = 4096;

// Joins neighbouring writes as they are added, so a plan never holds two write steps in a row;
// only a pause or an ending keeps writes apart.
class PlanBuilder {
  public:
    void pause(std::chrono::microseconds duration) {
        if (duration.count() > 0)
            plan_.push_back({ReplyStep::Kind::Pause, {}, duration, 0});
    }
    void write(std::span<const std::uint8_t> bytes) {
        if (bytes.empty())
            return;
        if (ReplyStep* last = open_write()) {
            // Bytes after a shared piece: the step holds all of its bytes itself.
            last->bytes.insert(last->bytes.end(), last->shared.begin(), last->shared.end());
            last->shared = {};
            last->bytes.insert(last->bytes.end(), bytes.begin(), bytes.end());
            return;
        }
        plan_.push_back({ReplyStep::Kind::Write, Bytes(bytes.begin(), bytes.end()), {}, 0});
    }
    // A step sends its own bytes first and at most one shared piece after them. A small payload,
    // or one that would follow an existing shared piece, therefore goes through the copying
    // overload, while a large one is attached to the open step or starts its own.
    void write(SharedBytes bytes) {
        ReplyStep* last = open_write();
        if (bytes.size() < kSharedPayloadMinimum || (last != nullptr && !last->shared.empty())) {
            write(bytes.view());
            return;
        }
        if (last != nullptr) {
            last->shared = std::move(bytes);
            return;
        }
        plan_.push_back({ReplyStep::Kind::Write, {}, {}, 0, std::move(bytes)});
    }
    // Writes the frame's bytes in [begin, end).
    void write(const Frame& frame, std::size_t begin, std::size_t end) {
        // Positions run through header and payload as one sequence. With a 5-byte header, [1, 9)
        // gives header bytes 1 to 4 and the first 4 payload bytes, while [7, 9) skips the header
        // and takes 2 payload bytes from offset 2. An empty range adds nothing.
        const std::size_t header_length = frame.header.size();
        if (begin < std::min(end, header_length)) {
            write(std::span(frame.header).subspan(begin, std::min(end, header_length) - begin));
        }
        const std::size_t payload_begin = std::max(begin, header_length) - header_length;
        if (end > header_length && end - header_length > payload_begin) {
            write(frame.payload.slice(payload_begin, end - header_length - payload_begin));
        }
    }
    void end(ReplyStep::Kind kind, std::uint64_t code) { plan_.push_back({kind, {}, {}, code}); }
    ReplyPlan take() { return std::move(plan_); }

  private:
    // The pointer leads into plan_, so it must not be used after another step has been pushed.
    ReplyStep* open_write() {
        if (plan_.empty() || plan_.back().kind != ReplyStep::Kind::Write)
            return nullptr;
        return &plan_.back();
    }

    ReplyPlan plan_;
};

}  // namespace

// A null fault means a plain reply. Otherwise the cuts after the request take precedence over
// no_reply, and no_reply drops any later cut, leaving at most the first pause in the plan.
ReplyPlan build_reply_plan(std::uint64_t request_id, const Reply& reply,
                           const RequestFault* fault) {
    if (fault == nullptr) {
        // Every reply of a run without faults: one step built in place, as PlanBuilder would
        // leave it, without the frame and the copies in between.
        constexpr std::size_t kHeaderMaximum = 1 + 2 * 9;
        const bool shared = reply.payload.size() >= kSharedPayloadMinimum;
        ReplyStep step{ReplyStep::Kind::Write, {}, {}, 0};
        // Room for the status byte and two integers of up to nine bytes, 19 in all, plus the
        // payload when it is copied, so the appends below need not reallocate.
        step.bytes.reserve(kHeaderMaximum + (shared ? 0 : reply.payload.size()));
        step.bytes.push_back(reply.status);
        append_vu128(step.bytes, request_id);
        append_vu128(step.bytes, reply.payload.size());
        if (shared) {
            step.shared = reply.payload;
        } else {
            const auto payload = reply.payload.view();
            step.bytes.insert(step.bytes.end(), payload.begin(), payload.end());
        }
        ReplyPlan plan;
        plan.push_back(std::move(step));
        return plan;
    }

    PlanBuilder plan;

    // Comes before everything else, so it also delays the cuts that send no reply at all.
    plan.pause(fault->delay_before_header);
    switch (fault->cut) {
        case Cut::CloseAfterRequest:
            plan.end(ReplyStep::Kind::Close, fault->reset_code);
            return plan.take();
        case Cut::ResetAfterRequest:
            plan.end(ReplyStep::Kind::Reset, fault->reset_code);
            return plan.take();
        case Cut::DropAfterRequest:
            plan.end(ReplyStep::Kind::Drop, fault->reset_code);
            return plan.take();
        default:
            break;
    }
    if (fault->no_reply)
        return plan.take();

    // The fault's status, request ID and payload replace the real ones before the header is built,
    // so the length field is worked out from the replacement payload.
    const Frame frame =
        build_frame(fault->status.value_or(reply.status), fault->request_id.value_or(request_id),
                    fault->payload ? SharedBytes(*fault->payload) : reply.payload, fault->header);
    const std::size_t header_length = frame.header.size();
    const std::size_t body_length = frame.payload.size();
    // With a 3-byte header and 10 payload bytes this is 8, the whole header and half the body.
    const std::size_t mid_body = header_length + body_length / 2;
    const bool cut_mid_reply = fault->cut == Cut::CloseMidReply ||
                               fault->cut == Cut::ResetMidReply ||
                               fault->cut == Cut::FinishMidReply || fault->cut == Cut::DropMidReply;
    // Without a payload, a reply cut in the middle stops inside the header.
    const std::size_t cut_at =
        body_length > 0 ? mid_body : std::max<std::size_t>(1, header_length / 2);
    const std::size_t end = cut_mid_reply ? std::min(cut_at, frame.size()) : frame.size();

    // The frame can be split after its first byte and again at mid_body. Both points are held to
    // end, so when the reply is cut in the middle the mid-body pause falls after the last byte
    // sent and just before the ending.
    const std::size_t first = std::min<std::size_t>(1, end);
    const std::size_t second = std::min(std::max(mid_body, first), end);
    // Only a pause splits the frame, so an unsplit payload stays in one shared piece.
    std::size_t written = 0;
    // Without a delay, written stays put and the next write covers those bytes as well. With a
    // 3-byte header, 10 payload bytes and both delays set, the ranges written are [0, 1), [1, 8)
    // and [8, 13).
    const auto write_then_pause = [&](std::size_t until, std::chrono::milliseconds pause) {
        if (pause.count() <= 0)
            return;
        plan.write(frame, written, until);
        plan.pause(pause);
        written = until;
    };
    write_then_pause(first, fault->delay_mid_header);
    write_then_pause(second, fault->delay_mid_body);
    plan.write(frame, written, end);
    // Applies only to cuts that follow a whole reply; one in the middle can be delayed through
    // delay_mid_body instead.
    if (!cut_mid_reply && fault->cut != Cut::None)
        plan.pause(fault->delay_before_cut);
    if (fault->cut == Cut::CloseMidReply)
        plan.end(ReplyStep::Kind::Close, fault->reset_code);
    if (fault->cut == Cut::CloseAfterReply)
        plan.end(ReplyStep::Kind::Hangup, fault->reset_code);
    if (fault->cut == Cut::ResetMidReply || fault->cut == Cut::ResetAfterReply)
        plan.end(ReplyStep::Kind::Reset, fault->reset_code);
    if (fault->cut == Cut::FinishMidReply)
        plan.end(ReplyStep::Kind::Finish, 0);
    if (fault->cut == Cut::DropMidReply || fault->cut == Cut::DropAfterReply)
        plan.end(ReplyStep::Kind::Drop, fault->reset_code);
    if (fault->cut == Cut::StopAfterReply)
        plan.end(ReplyStep::Kind::Stop, fault->reset_code);
    return plan.take();
}

// Returns one contiguous piece, which may be less than what remains. With 5 own bytes and 5000
// shared ones, offset 2 gives 3 bytes and offset 5 gives the whole shared piece. The offset must
// not exceed write_size().
std::span<const std::uint8_t> ReplyStep::from(std::size_t offset) const {
    if (offset < bytes.size())
        return std::span(bytes).subspan(offset);
    return shared.view().subspan(offset - bytes.size());
}

// Compares what would be sent, not how it is stored: 5 own bytes plus 5000 shared ones equal a
// step holding the same 5005 bytes itself. Each round compares the shorter of the two pieces, so
// the splits may differ.
bool ReplyStep::operator==(const ReplyStep& other) const {
    if (kind != other.kind || pause != other.pause || code != other.code ||
        write_size() != other.write_size()) {
        return false;
    }
    for (std::size_t at = 0; at < write_size();) {
        const auto mine = from(at);
        const auto theirs = other.from(at);
        const std::size_t length = std::min(mine.size(), theirs.size());
        if (!std::ranges::equal(mine.first(length), theirs.first(length)))
            return false;
        at += length;
    }
    return true;
}

// Whatever was left of an earlier plan is discarded, including a half-written step or a running
// pause.
void PlanRunner::start(ReplyPlan plan) {
    plan_ = std::move(plan);
    next_ = 0;
    written_ = 0;
    pause_until_.reset();
}

// Runs as many steps as it can and returns when it must wait, has failed or reaches an ending. The
// place reached is kept, so the next call goes on from there.
PlanRunner::State PlanRunner::advance(const Writer& write, Clock::time_point now) {
    while (next_ < plan_.size()) {
        ReplyStep& step = plan_[next_];
        switch (step.kind) {
            case ReplyStep::Kind::Pause:
                // The deadline is fixed when the pause is first reached, so calling early does not
                // lengthen it. A 50 ms pause reached at 100 ends at 150; a call at 120 returns
                // Paused with resume_at_ at 150.
                if (!pause_until_)
                    pause_until_ = now + step.pause;
                if (now < *pause_until_) {
                    resume_at_ = *pause_until_;
                    return State::Paused;
                }
                pause_until_.reset();
                ++next_;
                break;
            case ReplyStep::Kind::Write: {
                // The writer may take only part of a piece. No value means failure, and zero means
                // it can take nothing now; written_ then marks where the next call resumes.
                while (written_ < step.write_size()) {
                    const auto taken = write(step.from(written_));
                    if (!taken)
                        return State::Failed;
                    if (*taken == 0)
                        return State::Blocked;
                    written_ += *taken;
                }
                written_ = 0;
                ++next_;
                break;
            }
            case ReplyStep::Kind::Close:
                // next_ moves on before returning, so an ending is reported once and a further
                // call does not repeat it.
                ending_code_ = step.code;
                ++next_;
                return State::Close;
            case ReplyStep::Kind::Reset:
                ending_code_ = step.code;
                ++next_;
                return State::Reset;
            case ReplyStep::Kind::Drop:
                ending_code_ = step.code;
                ++next_;
                return State::Drop;
            case ReplyStep::Kind::Hangup:
                ending_code_ = step.code;
                ++next_;
                return State::Hangup;
            case ReplyStep::Kind::Stop:
                ending_code_ = step.code;
                ++next_;
                return State::Stop;
            case ReplyStep::Kind::Finish:
                ++next_;
                return State::Finish;
        }
    }
    // Clearing the finished plan also lets go of the payloads its steps held.
    plan_.clear();
    next_ = 0;
    return State::Idle;
}

}  // namespace quorvelin::testserver
