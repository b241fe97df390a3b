#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/error/operation.hpp"
#include "quorvelin/protocol/protocol_error.hpp"
#include "quorvelin/protocol/response_frame.hpp"
#include "quorvelin/runtime/task.hpp"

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

struct ReadResponse {
    protocol::IncomingFrame frame;
    RequestBudgetReservation reservation;  // exactly the body's bytes
};

// The reader's first step, which never waits: a frame the source holds whole, taken when its
// body's share of the budget is granted at once; or a failure the maximum or a held header
// already shows, with as much taken from the source as read_response_frame takes before
// it. Nothing, with nothing taken, when the answer needs the waiting rest. A lane that
// checks it first and makes the read's task only then costs no task for a reply held whole.
std::optional<std::expected<ReadResponse, ClientError>> take_response_frame(
    ResponseByteSource& source, const std::shared_ptr<RequestBudget>& budget,
    std::uint64_t response_maximum, const ResponseFramingRules& rules);

// Reads one response frame, starting with take_response_frame; then the header one byte per
// read (nothing after it is consumed before it parses), the frame bounded by the maximum, the
// body's bytes reserved in the budget (waiting for room) before its exact-size buffer is
// allocated, then the body in place. Every failure after the reservation releases it. The
// caller bounds the whole call with its deadline and may abandon it at any suspension point;
// the budget is the lane's, which outlives the call.
runtime::Task<std::expected<ReadResponse, ClientError>> read_response_frame(
    ResponseByteSource& source, const std::shared_ptr<RequestBudget>& budget,
    std::uint64_t response_maximum, const ResponseFramingRules& rules);

// read_response_frame's answer for a source that ended before the frame's first byte.
ClientError response_stream_ended(const ResponseFramingRules& rules);

}  // namespace quorvelin::core
