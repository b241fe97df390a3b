#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/budget/request_deadline.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/error/operation.hpp"
#include "quorvelin/protocol/protocol_error.hpp"
#include "quorvelin/protocol/response_frame.hpp"
#include "quorvelin/runtime/task.hpp"
#include "quorvelin/runtime/timed.hpp"

namespace quorvelin::core {

// The receive side of a lane, as the response reader sees it. `phase` names the step
// (ResponseHeaderRead or ResponseBodyRead) for sources that time or report each read.
class ResponseByteSource {
  public:
    virtual ~ResponseByteSource() = default;
    // Bytes stored into `into` (at least one byte is asked for); 0 at the end of the
    // stream; or the source's own error.
    virtual runtime::Task<std::expected<std::size_t, ClientError>> read(
        std::span<std::uint8_t> into, Operation phase) = 0;
    // Bytes the source already holds, taken without waiting or failing (what `read`
    // would return at once); 0 sends the reader to `read`.
    virtual std::size_t take_ready(std::span<std::uint8_t> /*into*/) { return 0; }
    // What take_ready would hand over, left in place, and the taking of its first `count`
    // bytes: a header held whole parses from here at once. Empty when the source keeps
    // nothing it could show.
    virtual std::span<const std::uint8_t> held() const { return {}; }
    virtual void consume(std::size_t /*count*/) {}
};

// How a transport words the reader's failures.
struct ResponseFramingRules {
    // Use min(maximum, RESPONSE_FRAME_MAX) and refuse a maximum of 0.
    bool clamp_maximum;
    // A header that does not parse, or a frame length that overflows.
    ClientError (*header_error)(const protocol::ProtocolError& error);
    // A frame longer than the maximum.
    ClientError (*frame_too_large)(std::uint64_t frame_length, std::uint64_t maximum);
    // The end of the stream ("early eof"), a header longer than its frame, a buffer that
    // cannot be allocated.
    ClientError (*stream_failure)(std::string_view text);
};

// TLS over TCP: Connection errors; the maximum clamped.
extern const ResponseFramingRules TLS_OVER_TCP_FRAMING;
// QUIC: Protocol errors and ResponseTooLarge; the maximum as given.
extern const ResponseFramingRules QUIC_FRAMING;

// Where a response read goes: the frame into a slot its user owns (empty until the read
// ends well), the body's share of the budget into the lane's. Neither is touched by a read
// that fails or is abandoned.
struct ResponseSlots {
    std::optional<protocol::IncomingFrame>& frame;
    RequestBudgetReservation& reservation;  // exactly the body's bytes
};

// The reader's first step, which never waits: a frame the source holds whole, taken into
// `into` when its body's share of the budget is granted at once; or a failure the maximum or
// a held header already shows, with as much taken from the source as read_response_frame
// takes before it. Nothing, with nothing taken, when the answer needs the waiting rest. A
// lane that checks it first and makes the read's task only then costs no task for a reply
// held whole.
std::optional<std::expected<void, ClientError>> take_response_frame(
    ResponseByteSource& source, const std::shared_ptr<RequestBudget>& budget,
    std::uint64_t response_maximum, const ResponseFramingRules& rules, ResponseSlots into);

// Reads one response frame into `into`, starting with take_response_frame; then the header
// one byte per read (nothing after it is consumed before it parses), the frame bounded by
// the maximum, the body's bytes reserved in the budget (waiting for room) before its
// exact-size buffer is allocated, then the body in place. Every failure after the
// reservation releases it. The caller bounds the whole call with its deadline and may
// abandon it at any suspension point; the budget is the lane's, which outlives the call.
runtime::Task<std::expected<void, ClientError>> read_response_frame(
    ResponseByteSource& source, const std::shared_ptr<RequestBudget>& budget,
    std::uint64_t response_maximum, const ResponseFramingRules& rules, ResponseSlots into);

// read_response_frame's answer for a source that ended before the frame's first byte.
ClientError response_stream_ended(const ResponseFramingRules& rules);

// A lane's read of one response into `into`, by `deadline`: a wait for the reply's first
// bytes, a frame then held whole taken without a task, otherwise the rest read by
// read_response_frame. Either wait that outlasts the deadline ends the read with
// Timeout{ResponseBodyRead}. The lane's byte source is made in the read's own frame, as
// `Source source(lane, deadline)`, and holds the lane's side of it:
//   begin(response_maximum)  the lane's refusal before anything is read, or nothing
//   ready()                  whether bytes are held already, so that fill need not run
//   fill()                   the task that waits until a read would not: true, or false at
//                            the end of the stream, or the failure a read would answer
//   timed_out()              what a read that outlasts the deadline releases
//   failed(error)            what the read's failure does to the lane
// Nothing here is wrapped or moved on the way: the result is only whether the read failed.
template <class Source, class Lane>
runtime::Task<std::expected<void, ClientError>> read_lane_response(
    Lane& lane, RequestDeadline deadline, const std::shared_ptr<RequestBudget>& budget,
    std::uint64_t response_maximum, const ResponseFramingRules& rules, ResponseSlots into) {
    Source source(lane, deadline);
    if (auto refused = source.begin(response_maximum); !refused) [[unlikely]] {
        co_return std::unexpected(std::move(refused.error()));
    }
    auto timed_out = [&source] {
        source.timed_out();
        return std::unexpected(ClientError(client_errors::Timeout{Operation::ResponseBodyRead}));
    };
    std::optional<std::expected<void, ClientError>> read;
    if (!source.ready()) {
        auto filled = co_await runtime::deadline_race(deadline.instant, source.fill());
        if (!filled) [[unlikely]] {
            co_return timed_out();
        }
        if (!*filled) [[unlikely]] {
            read.emplace(std::unexpected(std::move(filled->error())));
        } else if (!**filled) [[unlikely]] {
            read.emplace(std::unexpected(response_stream_ended(rules)));
        }
    }
    if (!read) {
        read = take_response_frame(source, budget, response_maximum, rules, into);
    }
    if (!read) {
        auto rest = co_await runtime::deadline_race(
            deadline.instant, read_response_frame(source, budget, response_maximum, rules, into));
        if (!rest) [[unlikely]] {
            co_return timed_out();
        }
        read.emplace(std::move(*rest));
    }
    if (!*read) [[unlikely]] {
        source.failed(read->error());
        co_return std::unexpected(std::move(read->error()));
    }
    co_return std::expected<void, ClientError>{};
}

}  // namespace quorvelin::core
