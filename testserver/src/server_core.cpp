/*
 * Carries a request from received bytes to the steps that answer it. A transport registers a
 * connection to get its number, then passes its input to handle_next, which decodes one request,
 * logs it, asks the fault table whether to interfere, runs it on the store and returns a reply
 * plan with the count of bytes used. The transport calls again while requests remain in its input.
 * Connection and request numbers come from two shared counters, and the log, faults and store are
 * shared by the callers.
 */
#include "quorvelin/testserver/server_core.hpp"

#include <utility>

#include "quorvelin/testserver/request_decoder.hpp"

namespace quorvelin::testserver {

namespace {

Event event_at(EventKind kind, const Origin& origin) {
    Event event;
    event.time = std::chrono::steady_clock::now();
    event.kind = kind;
    event.transport = origin.transport;
    event.connection = origin.connection;
    event.stream_id = origin.stream_id;
    return event;
}

}  // namespace

std::uint64_t ServerCore::accept_connection(Transport transport) {
    const std::uint64_t id = next_connection_.fetch_add(1);
    log_.record(event_at(EventKind::ConnectionAccepted, Origin{transport, id, std::nullopt}));
    return id;
}

std::optional<HandledRequest> ServerCore::handle_next(Bytes& input, const Origin& origin) {
    // The span overload does the work; this one then drops the used bytes from the front of the
    // buffer. With no complete request the buffer is left as it was, ready for more bytes to be
    // appended.
    auto handled = handle_next(std::span<const std::uint8_t>(input), origin);
    if (handled)
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(handled->consumed));
    return handled;
}

std::optional<HandledRequest> ServerCore::handle_next(std::span<const std::uint8_t> input,
                                                      const Origin& origin) {
    if (input.empty())
        return std::nullopt;
    auto decoded = decode_request(input);
    // An error means malformed, an empty value means the request is still incomplete. Returning
    // before the counter moves means a request arriving in three pieces still uses up one number.
    if (decoded && !decoded->has_value())
        return std::nullopt;

    const std::uint64_t number = next_request_.fetch_add(1);
    if (!decoded) {
        const MalformedRequest& bad = decoded.error();
        Event event = event_at(EventKind::MalformedRequest, origin);
        event.request_number = number;
        event.request_id = bad.request_id;
        if (input[0] >= 1 && input[0] <= 9)
            event.opcode = static_cast<Opcode>(input[0]);
        record_frame(event, input);
        event.reason = bad.reason;
        log_.record(std::move(event));
        const Reply reply{bad.status, Bytes(bad.reason.begin(), bad.reason.end())};
        // The whole input counts as consumed, because a malformed request gives no reliable point
        // where the next one starts. Id 0 stands in when none could be read.
        return HandledRequest{build_reply_plan(bad.request_id.value_or(0), reply, nullptr), false,
                              true, input.size()};
    }

    DecodedRequest& request = **decoded;
    Event event = event_at(EventKind::Request, origin);
    event.request_number = number;
    event.opcode = request.request.opcode;
    event.request_id = request.request.request_id;
    record_frame(event, input.first(request.length));
    // Recorded before the fault and the store act, so the log shows the request whatever happens
    // to its reply.
    log_.record(std::move(event));

    const auto fault = faults_.take(request.request, origin.transport, origin.connection, number);
    const bool commit = !fault || fault->apply_mutation;
    // Copied out first: the next line moves the request into the store.
    const std::uint64_t request_id = request.request.request_id;
    const Reply reply = store_.execute(std::move(request.request), commit);
    ReplyPlan plan = build_reply_plan(request_id, reply, fault ? &*fault : nullptr);
    // The delay holds back this reply alone: the loop goes on serving everything else.
    if (reply_delay_ > std::chrono::microseconds::zero())
        plan.insert(plan.begin(), ReplyStep{ReplyStep::Kind::Pause, {}, reply_delay_, 0});
    return HandledRequest{std::move(plan), fault && fault->stop_reading, false, request.length};
}

void ServerCore::log_close(const Origin& origin, std::uint64_t code, std::string reason,
                           bool by_peer, bool transport_error) {
    Event event = event_at(EventKind::ConnectionClosed, origin);
    event.code = code;
    event.reason = std::move(reason);
    event.by_peer = by_peer;
    event.transport_error = transport_error;
    log_.record(std::move(event));
}

void ServerCore::log_stream_signal(const Origin& origin, EventKind kind, std::uint64_t code) {
    Event event = event_at(kind, origin);
    event.code = code;
    log_.record(std::move(event));
}

}  // namespace quorvelin::testserver
