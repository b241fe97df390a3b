#pragma once

// The seam between the client core and its transports.
//
// The core (connection slot, reconnect, connect) and the request pipeline are written
// once against the three classes below; each transport (TLS over TCP, QUIC on the
// readiness runtime, QUIC on the completion runtime) implements them. The contract:
//
// - Transport: stateless, shared by a client's core for its whole life.
//   `require_runtime` answers the transport's own error when no runtime of its kind
//   drives the calling thread (Connection for TLS over TCP, Runtime{backend} for QUIC).
//   `resolve_server_address` turns host and port into one address within the time left
//   (Timeout{DnsResolution}, Io, or Connection "<host>:<port> resolved to no
//   addresses"); a literal address is returned without resolving. `open_connection`
//   dials, handshakes and verifies within `timeout`, and reports the ALPN protocol it
//   negotiated; its errors reach the caller unchanged.
// - TransportConnection: one live connection, shared by the slot and every attempt
//   using it; compared by identity. `acquire_lane` waits at most until the deadline
//   (Timeout{StreamAcquisition}); `close` retires the connection without waiting
//   (QUIC: close with code 0 and "client closed"; TLS: mark the lane closed and shut it
//   down in the background). Neither may throw for network input.
// - TransportLane: what one attempt holds, from acquisition to its end. The attempt calls
//   `send_request` once (the send step reserves the frame's length in the client's
//   budget without waiting, taking over bytes the caller already counts for it, and gives
//   it back when the write ends), then `read_response`
//   once (the body's reservation stays in the lane's slot until the attempt takes it
//   with `take_response_reservation`). `release` is called only after the operation
//   accepted the response: the lane may serve the next request (QUIC: back to its pool).
//   Destroying a lane without `release` discards it (QUIC: its streams are dropped and
//   its pool place freed); either way the lane gives back any reservation still in its
//   slot. Destruction may happen at any suspension point (cancellation); an exchange that
//   ends between the send and the end of the read without its response (a failure, a
//   deadline, a cancel) is announced with `abandon` first (TLS: the stream is out of
//   step, so the lane is closed and the connection must go; QUIC: the stream is reset
//   with code 1).
//
// Errors follow the breaking rule of the pipeline: Connection, Transport and Io from
// `acquire_lane`, and Connection, Transport and Io from `send_request` and
// `read_response`, mean the connection is unusable and will be replaced; so does a
// Timeout from those two when the connection's `broken_by_timeout` says so.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/budget/request_deadline.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/core/transport/encoded_request.hpp"
#include "quorvelin/protocol/response_frame.hpp"
#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// What a connection knows of its own end before a request uses it.
enum class ConnectionLiveness : std::uint8_t {
    Live,
    Ended,
    // Datagrams may wait where only a turn of the runtime's loop hands them over (the
    // ring's completions); ask again after one.
    Unsettled,
};

class TransportLane {
  public:
    virtual ~TransportLane() = default;

    // `time_left` was checked by the caller against the RequestWrite phase.
    runtime::Task<std::expected<void, ClientError>> send_request(
        EncodedRequest request, std::chrono::nanoseconds time_left) {
        return send_counted_request(
            std::move(request),
            RequestDeadline{runtime::saturating_deadline(runtime::Clock::now(), time_left)}, {});
    }
    // As send_request, by the request's own deadline (checked by the caller against the
    // RequestWrite phase), for a frame some of whose bytes `counted` (a reservation in the
    // client's budget, such as the caller's value) already holds: the send step's
    // reservation takes them over rather than counting them a second time.
    virtual runtime::Task<std::expected<void, ClientError>> send_counted_request(
        EncodedRequest request, RequestDeadline deadline, RequestBudgetReservation counted) = 0;
    // send_counted_request begun without a task: its result when it needed no wait, or
    // the task that ends it. The request is taken as by send_counted_request.
    using SendStart = std::variant<std::expected<void, ClientError>,
                                   runtime::Task<std::expected<void, ClientError>>>;
    virtual SendStart start_counted_send(EncodedRequest&& request, RequestDeadline deadline,
                                         RequestBudgetReservation&& counted) {
        return send_counted_request(std::move(request), deadline, std::move(counted));
    }
    // The response, into `frame` (left empty by a read that fails): the attempt's own slot,
    // where the frame is made and stays until it is judged.
    virtual runtime::Task<std::expected<void, ClientError>> read_response(
        RequestDeadline deadline, std::uint64_t response_maximum,
        std::optional<protocol::IncomingFrame>& frame) = 0;
    // The reservation of the response read last, moved out of the lane's slot (an empty
    // reservation when none is held).
    virtual RequestBudgetReservation take_response_reservation() = 0;
    // The operation accepted the response; the lane may carry another request.
    virtual void release() = 0;
    // The exchange is given up between the start of its send and the end of its read
    // (failed, timed out, or cancelled). True when the connection can no longer carry
    // requests; the attempt's owner then marks it failed.
    virtual bool abandon() { return false; }
    // After a failed send: whether any byte of the request may have been handed to the
    // connection. A lane that refused the request before writing anything says no, and
    // its failure is not an ambiguous one.
    virtual bool request_may_have_left() const { return true; }
};

// How long freeing a client lets the closes of its dropped connections go out at most, the
// runtime driven meanwhile (Scheduler::wind_down): a QUIC close may first wait for the
// server's confirmation of the handshake, which a dead server never sends.
inline constexpr std::chrono::milliseconds CLOSE_ON_FREE_BOUND{100};

class TransportConnection {
  public:
    virtual ~TransportConnection() = default;

    virtual runtime::Task<std::expected<std::unique_ptr<TransportLane>, ClientError>> acquire_lane(
        RequestDeadline deadline) = 0;
    // A lane that is free at once, taken without a task (the caller checks its deadline);
    // null when none is (or the connection cannot tell without waiting), and acquire_lane
    // answers.
    virtual std::unique_ptr<TransportLane> acquire_lane_now() { return nullptr; }
    // close_transport_connection: retire the connection; never waits.
    virtual void close() = 0;
    // Whether the connection has ended or broken while it sat between requests (the
    // server closed or reset it, its idle timeout passed), found without waiting from what
    // already arrived. Asked before an attempt takes a lane, so that no request goes out
    // on a connection known to have ended. Ended is final.
    virtual ConnectionLiveness liveness() { return ConnectionLiveness::Live; }
    // Whether an exchange begun at `started` that ran out of time leaves the connection
    // unusable. TLS over TCP: always, since a late reply would put the byte stream out of
    // step. QUIC: the request's stream is reset and stopped and the connection carries on,
    // unless nothing at all (not even an acknowledgement) has arrived since `started`.
    virtual bool broken_by_timeout(runtime::Instant /*started*/) { return true; }
};

// What every connection attempt (connect and each reconnect) is given.
struct ConnectionOpenRequest {
    TlsClientConfig tls{};  // this attempt's own copy
    std::chrono::nanoseconds timeout{};
    runtime::SocketAddress server_address{};
    std::string server_name{};
    std::shared_ptr<RequestBudget> budget{};
    std::uint64_t max_in_flight{};
};

struct OpenedConnection {
    std::shared_ptr<TransportConnection> connection{};
    std::vector<std::uint8_t> negotiated_alpn{};
};

class Transport {
  public:
    virtual ~Transport() = default;

    virtual std::expected<void, ClientError> require_runtime() const = 0;
    // By default: require_runtime, then the system resolver's first address.
    virtual runtime::Task<std::expected<runtime::SocketAddress, ClientError>>
    resolve_server_address(std::string host, std::uint16_t port,
                           std::optional<runtime::SocketAddress> literal,
                           std::chrono::nanoseconds time_left) const;
    virtual runtime::Task<std::expected<OpenedConnection, ClientError>> open_connection(
        ConnectionOpenRequest request) const = 0;
};

}  // namespace quorvelin::core
