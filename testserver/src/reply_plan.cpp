#include "quorvelin/testserver/reply_plan.hpp"

#include <algorithm>
#include <utility>

#include "quorvelin/protocol/limits.hpp"
#include "quorvelin/protocol/vu128.hpp"

namespace quorvelin::testserver {

namespace {

// The 9-byte long form, which is never canonical below 2^56.
void append_long_form(Bytes& out, std::uint64_t value) {
    out.push_back(0xF7);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

struct Frame {
    Bytes bytes;
    std::size_t header_length;
};

Frame build_frame(std::uint8_t status, std::uint64_t request_id, const Bytes& payload,
                  HeaderFault header) {
    Frame frame;
    frame.bytes.push_back(status);
    if (header == HeaderFault::NonCanonicalRequestId) {
        append_long_form(frame.bytes, request_id);
    } else {
        append_vu128(frame.bytes, request_id);
    }
    switch (header) {
        case HeaderFault::NonCanonicalPayloadLength:
            append_long_form(frame.bytes, payload.size());
            break;
        case HeaderFault::OversizedPayloadLength:
            append_vu128(frame.bytes, protocol::MAX_PAYLOAD_LEN + 1);
            frame.header_length = frame.bytes.size();
            return frame;
        case HeaderFault::ShortBody:
            append_vu128(frame.bytes, payload.size() + 1);
            break;
        case HeaderFault::None:
        case HeaderFault::NonCanonicalRequestId:
            append_vu128(frame.bytes, payload.size());
            break;
    }
    frame.header_length = frame.bytes.size();
    frame.bytes.insert(frame.bytes.end(), payload.begin(), payload.end());
    return frame;
}

class PlanBuilder {
  public:
    void pause(std::chrono::milliseconds duration) {
        if (duration.count() > 0)
            plan_.push_back({ReplyStep::Kind::Pause, {}, duration, 0});
    }
    void write(std::span<const std::uint8_t> bytes) {
        if (bytes.empty())
            return;
        if (!plan_.empty() && plan_.back().kind == ReplyStep::Kind::Write) {
            plan_.back().bytes.insert(plan_.back().bytes.end(), bytes.begin(), bytes.end());
            return;
        }
        plan_.push_back({ReplyStep::Kind::Write, Bytes(bytes.begin(), bytes.end()), {}, 0});
    }
    void end(ReplyStep::Kind kind, std::uint64_t code) { plan_.push_back({kind, {}, {}, code}); }
    ReplyPlan take() { return std::move(plan_); }

  private:
    ReplyPlan plan_;
};

}  // namespace

ReplyPlan build_reply_plan(std::uint64_t request_id, const Reply& reply,
                           const RequestFault* fault) {
    PlanBuilder plan;
    if (fault == nullptr) {
        const Frame frame = build_frame(reply.status, request_id, reply.payload, HeaderFault::None);
        plan.write(frame.bytes);
        return plan.take();
    }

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

    const Frame frame =
        build_frame(fault->status.value_or(reply.status), fault->request_id.value_or(request_id),
                    fault->payload.value_or(reply.payload), fault->header);
    const std::span<const std::uint8_t> bytes(frame.bytes);
    const std::size_t body_length = bytes.size() - frame.header_length;
    const std::size_t mid_body = frame.header_length + body_length / 2;
    const bool cut_mid_reply = fault->cut == Cut::CloseMidReply ||
                               fault->cut == Cut::ResetMidReply ||
                               fault->cut == Cut::FinishMidReply || fault->cut == Cut::DropMidReply;
    // Without a payload, a reply cut in the middle stops inside the header.
    const std::size_t cut_at =
        body_length > 0 ? mid_body : std::max<std::size_t>(1, frame.header_length / 2);
    const std::size_t end = cut_mid_reply ? std::min(cut_at, bytes.size()) : bytes.size();

    const std::size_t first = std::min<std::size_t>(1, end);
    const std::size_t second = std::min(std::max(mid_body, first), end);
    plan.write(bytes.subspan(0, first));
    plan.pause(fault->delay_mid_header);
    plan.write(bytes.subspan(first, second - first));
    plan.pause(fault->delay_mid_body);
    plan.write(bytes.subspan(second, end - second));
    if (fault->cut == Cut::CloseMidReply)
        plan.end(ReplyStep::Kind::Close, fault->reset_code);
    if (fault->cut == Cut::ResetMidReply)
        plan.end(ReplyStep::Kind::Reset, fault->reset_code);
    if (fault->cut == Cut::FinishMidReply)
        plan.end(ReplyStep::Kind::Finish, 0);
    if (fault->cut == Cut::DropMidReply || fault->cut == Cut::DropAfterReply)
        plan.end(ReplyStep::Kind::Drop, fault->reset_code);
    return plan.take();
}

void PlanRunner::start(ReplyPlan plan) {
    plan_ = std::move(plan);
    next_ = 0;
    written_ = 0;
    pause_until_.reset();
}

PlanRunner::State PlanRunner::advance(const Writer& write, Clock::time_point now) {
    while (next_ < plan_.size()) {
        ReplyStep& step = plan_[next_];
        switch (step.kind) {
            case ReplyStep::Kind::Pause:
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
                while (written_ < step.bytes.size()) {
                    const auto taken = write(std::span(step.bytes).subspan(written_));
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
            case ReplyStep::Kind::Finish:
                ++next_;
                return State::Finish;
        }
    }
    plan_.clear();
    next_ = 0;
    return State::Idle;
}

}  // namespace quorvelin::testserver
