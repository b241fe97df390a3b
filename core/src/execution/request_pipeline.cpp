#include "quorvelin/core/execution/request_pipeline.hpp"

#include <algorithm>
#include <format>
#include <optional>
#include <utility>

#include "quorvelin/core/budget/request_deadline.hpp"
#include "quorvelin/core/client/connection_management.hpp"
#include "quorvelin/core/execution/attempt_outcome.hpp"
#include "quorvelin/core/execution/status_admission.hpp"
#include "quorvelin/core/request/operation_contract.hpp"
#include "quorvelin/core/request/request_frame.hpp"
#include "quorvelin/core/transport/encoded_request.hpp"
#include "quorvelin/protocol/internal_fault.hpp"
#include "quorvelin/runtime/clock.hpp"

namespace quorvelin::core {
namespace {

bool breaks_on_acquisition(const ClientError& error) {
    switch (error.kind()) {
        case ClientErrorKind::Connection:
        case ClientErrorKind::Transport:
        case ClientErrorKind::Io:
            return true;
        default:
            return false;
    }
}

// Failures stay out of line and cold: the attempt's code a request walks is then only the
// path that succeeds.
[[gnu::cold, gnu::noinline]] AttemptOutcome failed(ClientError error, bool written,
                                                   bool breaks_connection) {
    return AttemptFailed{std::move(error), written, breaks_connection};
}

[[gnu::cold, gnu::noinline]] AttemptOutcome mismatched_response(Operation operation,
                                                                std::uint64_t received,
                                                                std::uint64_t sent) {
    return failed(
        client_errors::UnexpectedResponse{
            operation,
            std::format("response request ID {} does not match request ID {}", received, sent)},
        true, false);
}

[[gnu::cold, gnu::noinline]] AttemptOutcome server_refused(protocol::ResponseStatus status,
                                                           std::span<const std::uint8_t> payload) {
    return AttemptCompleted{
        std::unexpected(ClientError(client_errors::Server{status, decode_utf8_lossy(payload)}))};
}

struct RequestPlan {
    std::uint64_t request_id;
    RequestRegistration& registration;
    Operation operation;
    const OperationContract* contract;
    RequestDeadline deadline;
    TimeoutDuration timeout;  // the deadline's: the request began this long before it
};

// What an exchange that ended without its response costs, decided here alone for every way
// that happens: a failed send or read, the request's deadline, a caller's deadline that cut
// the request short, a cancel, a client freed. `lane_lost`: the lane was given up and its
// connection cannot carry requests after it (TLS over TCP: the byte stream is out of step).
// A connection the server broke (`error` says so) is replaced at once; one the client gave
// up on counts toward the back-off, so that requests that keep timing out cannot redial at
// handshake speed. On QUIC a timed-out exchange costs only its stream, unless nothing at all
// arrived since the request began (`began`). True when the connection breaks; it is then
// marked failed.
bool settle_unfinished_exchange(ClientCore& core, TransportConnection& connection, bool lane_lost,
                                const ClientError* error, bool timed_out, runtime::Instant began) {
    if (error != nullptr && breaks_on_acquisition(*error)) {
        mark_connection_failed(core, connection);
        return true;
    }
    if (!lane_lost && !(timed_out && connection.broken_by_timeout(began))) {
        return false;
    }
    core.reconnect_flight().note_timeout_break();
    mark_connection_failed(core, connection);
    return true;
}

// Held from the send to the end of the read. An exchange that ends without its response,
// however it ends (a failure, its deadline, its task dropped by a caller's deadline or a
// cancel), gives up its lane (QUIC: the stream is reset with code 1) and is settled by
// settle_unfinished_exchange. A request whose outcome is unknown once written, dropped once
// a byte of it may have left, is noted for the job that watches its own destruction.
class ExchangeUnderway {
  public:
    ExchangeUnderway(ClientCore& core, TransportConnection& connection, TransportLane& lane,
                     const RequestPlan& plan, std::optional<Operation> unknown_once_left)
        : core_(core),
          connection_(connection),
          lane_(&lane),
          plan_(plan),
          unknown_once_left_(unknown_once_left) {}
    ExchangeUnderway(const ExchangeUnderway&) = delete;
    ExchangeUnderway& operator=(const ExchangeUnderway&) = delete;
    ~ExchangeUnderway() {
        if (lane_ == nullptr) {
            return;
        }
        if (unknown_once_left_ && lane_->request_may_have_left()) {
            core_.requests().note_cut_short(*unknown_once_left_);
        }
        // Dropped at its deadline when a caller's deadline cut it (judged from that caller's
        // start) or its own has passed; otherwise cancelled.
        const std::optional<runtime::Instant> cut = core_.requests().deadline_cut_began();
        const bool timed_out = cut || runtime::Clock::now() >= plan_.deadline.instant;
        (void)end(nullptr, timed_out, cut ? std::min(*cut, began()) : began());
    }

    // The exchange ended with `error` before its response: true when that cost the
    // connection.
    bool end_with(const ClientError& error) {
        return end(&error, error.kind() == ClientErrorKind::Timeout, began());
    }
    // A send that failed before any byte of it could leave: the lane is still in step.
    bool end_refused(const ClientError& error) {
        lane_ = nullptr;
        return settle_unfinished_exchange(core_, connection_, false, &error,
                                          error.kind() == ClientErrorKind::Timeout, began());
    }
    // The response was read whole: the connection has proved itself.
    void finish() {
        lane_ = nullptr;
        core_.reconnect_flight().note_response();
    }

  private:
    runtime::Instant began() const {
        return plan_.deadline.instant - to_nanoseconds(plan_.timeout);
    }
    bool end(const ClientError* error, bool timed_out, runtime::Instant began) {
        TransportLane& lane = *std::exchange(lane_, nullptr);
        const bool lane_lost = lane.abandon();
        return settle_unfinished_exchange(core_, connection_, lane_lost, error, timed_out, began);
    }

    ClientCore& core_;
    TransportConnection& connection_;
    TransportLane* lane_;  // null once the exchange ended
    const RequestPlan& plan_;
    std::optional<Operation> unknown_once_left_;
};

// The response of an attempt whose exchange ended: matched to the request, its status
// admitted, and the operation's check run on it.
[[gnu::always_inline]] inline AttemptOutcome judge_response(protocol::IncomingFrame&& incoming,
                                                            TransportLane& lane,
                                                            const RequestPlan& plan,
                                                            const ResponseCheck& check) {
    auto response = protocol::finish_response_frame(std::move(incoming));
    if (!response) [[unlikely]] {
        return failed(client_error_from_protocol_error(response.error()), true, false);
    }
    if (response->request_id != plan.request_id) [[unlikely]] {
        return mismatched_response(plan.operation, response->request_id, plan.request_id);
    }
    const protocol::ResponseStatus status = response->status;
    if (!status_permitted_for_operation(plan.operation, status)) [[unlikely]] {
        return failed(unexpected_status_error(plan.operation, status), true, false);
    }
    if (plan.contract->lists_error(status)) [[unlikely]] {
        return server_refused(status, response->payload);
    }
    if (plan.contract->lists_domain(status)) {
        auto accepted = check(std::move(*response), lane.take_response_reservation());
        if (!accepted) {
            return failed(std::move(accepted.error()), true, false);
        }
        lane.release();
        return AttemptCompleted{std::expected<void, ClientError>{}};
    }
    return failed(unexpected_status_error(plan.operation, status), true, false);
}

// What an attempt sends, into `frame`. `request` stays with the caller: a record is
// taken, and a kept frame only by the last attempt (the others borrow it: no allocation
// and no count for the frame), so that no attempt moves the whole request and the bytes of
// the last one leave with its send.
std::expected<void, ClientError> attempt_frame(AttemptRequest& request, bool last,
                                               std::uint64_t request_id,
                                               std::optional<EncodedRequest>& frame) {
    if (auto* const* record = std::get_if<RequestRecord*>(&request)) {
        auto encoded = encode_operation_request(std::move(**record), request_id);
        if (!encoded) {
            return std::unexpected(std::move(encoded.error()));
        }
        frame.emplace(std::in_place_type<protocol::OutgoingFrame>, std::move(*encoded));
    } else if (auto& kept = std::get<protocol::OutgoingFrame>(request); last) {
        frame.emplace(std::in_place_type<protocol::OutgoingFrame>, std::move(kept));
    } else {
        frame.emplace(std::in_place_type<const protocol::OutgoingFrame*>, &kept);
    }
    return {};
}

// A lane free at once, before the deadline: one clock read serves both checks. Null when
// one has to be waited for (acquire_lane then reports a deadline that has passed).
std::unique_ptr<TransportLane> lane_free_now(TransportConnection& connected,
                                             const RequestPlan& plan) {
    std::unique_ptr<TransportLane> lane = connected.acquire_lane_now();
    if (lane && runtime::Clock::now() >= plan.deadline.instant) {
        lane.reset();  // nothing was sent: acquire_lane reports the timeout
    }
    return lane;
}

// The waited-for lane into `lane`; or, when none came, the attempt's end into `ended`.
void take_acquired(std::expected<std::unique_ptr<TransportLane>, ClientError> acquired,
                   std::unique_ptr<TransportLane>& lane, std::optional<AttemptOutcome>& ended) {
    if (!acquired) {
        const bool breaks = breaks_on_acquisition(acquired.error());
        ended = failed(std::move(acquired.error()), false, breaks);
        return;
    }
    lane = std::move(*acquired);
}

// The frame to send into `frame`; or the attempt's end into `ended`, nothing sent. A lane
// that had to be waited for is checked against the deadline again.
[[gnu::always_inline]] inline void frame_to_send(AttemptRequest& request, bool last, bool waited,
                                                 const RequestPlan& plan,
                                                 std::optional<EncodedRequest>& frame,
                                                 std::optional<AttemptOutcome>& ended) {
    if (auto made = attempt_frame(request, last, plan.request_id, frame); !made) {
        ended = failed(std::move(made.error()), false, false);
        return;
    }
    if (waited) {
        if (auto left = remaining_until_deadline(plan.deadline, Operation::RequestWrite); !left) {
            ended = failed(std::move(left.error()), false, false);
        }
    }
}

// A request that went out is marked written, and its exchange goes on to the read;
// otherwise the attempt's end goes into `ended`.
void judge_send(std::expected<void, ClientError> sent, const TransportLane& lane,
                ExchangeUnderway& exchange, const RequestPlan& plan,
                std::optional<AttemptOutcome>& ended) {
    if (!sent) {
        const bool left = lane.request_may_have_left();
        const bool breaks =
            left ? exchange.end_with(sent.error()) : exchange.end_refused(sent.error());
        ended = failed(std::move(sent.error()), left, breaks);
        return;
    }
    plan.registration.mark_written();
}

// The attempt's end once the read into `incoming` is over: the response judged, or the
// read's failure.
AttemptOutcome judge_read(std::expected<void, ClientError> read,
                          std::optional<protocol::IncomingFrame>& incoming, TransportLane& lane,
                          ExchangeUnderway& exchange, const RequestPlan& plan,
                          const ResponseCheck& check) {
    if (!read) {
        // A read that failed part-way (a response over the budget, say) leaves the rest of
        // it on the lane: the exchange is unfinished, and a lane that cannot skip it takes
        // its connection down with it even when the error itself breaks nothing.
        const bool breaks = exchange.end_with(read.error());
        return failed(std::move(read.error()), true, breaks);
    }
    exchange.finish();
    return judge_response(std::move(*incoming), lane, plan, check);
}

}  // namespace

runtime::Task<std::expected<void, ClientError>> execute_with_retry_checked(
    ClientCore& core, RequestRecord& record, ResponseCheck check,
    RequestBudgetReservation& counted) {
    const OperationTraits traits = record.traits();
    const Operation operation = traits.operation;
    ConnectionStatus& status = core.status();

    if (status.is_closed()) [[unlikely]] {
        co_return std::unexpected(ClientError(client_errors::ClientClosed{}));
    }
    const TimeoutDuration timeout = core.settings().request_timeout;
    auto deadline = request_deadline_from_timeout(timeout.seconds, timeout.nanoseconds);
    if (!deadline) [[unlikely]] {
        co_return std::unexpected(std::move(deadline.error()));
    }
    // A connect under way (Reconnecting) is waited for rather than the broken connection
    // used, and the requests that waited for the last one go first.
    if (status.state() != ConnectionState::Connected || core.reconnect_flight().waiting() != 0)
        [[unlikely]] {
        if (auto repaired = co_await connection_for_request(core, *deadline); !repaired) {
            co_return std::unexpected(std::move(repaired.error()));
        }
    }
    auto registered = core.requests().register_owned(operation, traits.mutating);
    if (!registered) [[unlikely]] {
        co_return std::unexpected(std::move(registered.error()));
    }
    RequestRegistration& registration = *registered;
    const std::uint64_t request_id = registration.request_id();

    const OperationContract* contract = operation_contract_for_opcode(traits.opcode);
    if (contract == nullptr) {
        internal_fault("request traits carry a wire opcode of the contract table");
    }
    const std::uint64_t max_attempts = traits.retry_forbidden ? 1 : core.settings().max_attempts;

    // What the next attempt sends: the record (one attempt allowed) or the frame encoded
    // once for every attempt, kept here; taken once the last attempt took it.
    auto pending = prepare_request_frame(record, max_attempts > 1, request_id);
    if (!pending) [[unlikely]] {
        co_return std::unexpected(std::move(pending.error()));
    }
    bool pending_taken = false;

    const RequestPlan plan{request_id, registration, operation, contract, *deadline, timeout};
    auto finish = [&](std::expected<void, ClientError> result) {
        core.requests().release_request(request_id);
        registration.mark_released();
        return result;
    };

    std::uint64_t next_attempt = 1;
    bool exhausted = false;
    for (;;) {
        if (exhausted || next_attempt > max_attempts) [[unlikely]] {
            co_return std::unexpected(ClientError(
                client_errors::Connection{"request retry policy did not permit an attempt"}));
        }
        const std::uint64_t current_attempt = next_attempt;
        if (next_attempt < max_attempts) {
            ++next_attempt;
        } else {
            exhausted = true;
        }

        auto connection = current_connection(core);
        if (connection && (*connection)->liveness() != ConnectionLiveness::Live) {
            connection =
                co_await connection_after_idle_end(core, std::move(*connection), *deadline);
        }
        if (!connection) [[unlikely]] {
            co_return finish(std::unexpected(std::move(connection.error())));
        }

        if (pending_taken) [[unlikely]] {
            co_return finish(std::unexpected(ClientError(client_errors::Connection{
                "request retry state was exhausted before the final attempt"})));
        }
        const bool last = !std::holds_alternative<protocol::OutgoingFrame>(*pending) ||
                          current_attempt >= max_attempts;
        pending_taken = last;

        // The attempt runs in this frame, its steps between the awaits plain calls that put
        // the attempt's end into `ended`: a task of its own would cost every request one. Its
        // exchange, frame and lane end with the block, in that order.
        std::optional<AttemptOutcome> ended;
        {
            TransportConnection& connected = **connection;
            std::unique_ptr<TransportLane> lane = lane_free_now(connected, plan);
            const bool waited = !lane;
            if (waited) {
                take_acquired(co_await connected.acquire_lane(plan.deadline), lane, ended);
            }
            std::optional<EncodedRequest> frame;
            if (!ended) {
                frame_to_send(*pending, last, waited, plan, frame, ended);
            }
            std::optional<ExchangeUnderway> exchange;
            if (!ended) {
                exchange.emplace(core, connected, *lane, plan,
                                 outcome_unknown_once_written(traits.mutating, operation)
                                     ? std::optional<Operation>(operation)
                                     : std::nullopt);
                // A send that needs no wait costs no task.
                auto started = lane->start_counted_send(std::move(*frame), plan.deadline,
                                                        std::exchange(counted, {}));
                frame.reset();
                if (auto* const sent = std::get_if<std::expected<void, ClientError>>(&started)) {
                    judge_send(std::move(*sent), *lane, *exchange, plan, ended);
                } else {
                    judge_send(co_await std::get<runtime::Task<std::expected<void, ClientError>>>(
                                   std::move(started)),
                               *lane, *exchange, plan, ended);
                }
            }
            if (!ended) {
                // The lane makes the response's frame here, where it is judged.
                std::optional<protocol::IncomingFrame> incoming;
                ended = judge_read(
                    co_await lane->read_response(plan.deadline, MAX_RESPONSE_FRAME_LEN, incoming),
                    incoming, *lane, *exchange, plan, check);
            }
        }
        AttemptOutcome& outcome = *ended;
        if (auto* completed = std::get_if<AttemptCompleted>(&outcome)) [[likely]] {
            co_return finish(std::move(completed->result));
        }
        auto& attempt = std::get<AttemptFailed>(outcome);
        // An exchange's end has settled its connection already; a failed acquisition
        // marks it here.
        if (attempt.breaks_connection) {
            mark_connection_failed(core, **connection);
        }
        const bool retry = !status.is_closed() && !traits.retry_forbidden &&
                           attempt.breaks_connection && current_attempt < max_attempts;
        if (retry) {
            auto repaired = co_await ensure_connection(core, std::move(*connection), *deadline);
            if (!repaired) {
                co_return std::unexpected(std::move(repaired.error()));
            }
            continue;
        }
        const bool written = core.requests().request_was_written(request_id) || attempt.written;
        if (outcome_unknown_once_written(traits.mutating, operation) && written) {
            co_return finish(
                std::unexpected(ambiguous_outcome(operation, std::move(attempt.error))));
        }
        co_return finish(std::unexpected(std::move(attempt.error)));
    }
}

}  // namespace quorvelin::core
