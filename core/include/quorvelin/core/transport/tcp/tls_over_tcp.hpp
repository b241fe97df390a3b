#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/transport/tcp/tls_session.hpp"
#include "quorvelin/core/transport/transport.hpp"
#include "quorvelin/runtime/async_mutex.hpp"

namespace quorvelin::core {

// The TLS stream of one connection. The sending and receiving halves are locked
// independently (a write and the background close contend for the first, only the
// reader takes the second); the flags only ever go from false to true.
struct TlsOverTcpLane {
    explicit TlsOverTcpLane(TlsSession tls) : session(std::move(tls)) {}

    TlsSession session;
    runtime::AsyncMutex write_half;
    runtime::AsyncMutex read_half;
    std::atomic<bool> closed{false};  // retired: no further frame may be written
    std::atomic<bool> failed{false};  // a write, flush or read failed: no further read
};

// Retires the lane; the first caller starts the background shutdown of its TLS stream
// (on the current readiness runtime; without one nothing more happens).
void mark_lane_closed(const std::shared_ptr<TlsOverTcpLane>& lane);

// One TLS-over-TCP connection: one request at a time, from lane acquisition to the end
// of the attempt, under the exchange lock.
class TlsOverTcpConnection final : public TransportConnection,
                                   public std::enable_shared_from_this<TlsOverTcpConnection> {
  public:
    TlsOverTcpConnection(std::shared_ptr<TlsOverTcpLane> lane,
                         std::shared_ptr<RequestBudget> budget)
        : lane_(std::move(lane)), budget_(std::move(budget)) {}

    runtime::Task<std::expected<std::unique_ptr<TransportLane>, ClientError>> acquire_lane(
        RequestDeadline deadline) override;
    std::unique_ptr<TransportLane> acquire_lane_now() override;
    void close() override { mark_lane_closed(lane_); }
    ConnectionLiveness liveness() override;

    const std::shared_ptr<TlsOverTcpLane>& lane() const { return lane_; }
    const std::shared_ptr<RequestBudget>& budget() const { return budget_; }
    runtime::AsyncMutex& exchange_lock() { return exchange_lock_; }

  private:
    // Whether the stream has ended, retiring the lane if so; read from it only when
    // `may_read` (no exchange is reading it).
    bool retire_if_ended(bool may_read);

    std::shared_ptr<TlsOverTcpLane> lane_;
    std::shared_ptr<RequestBudget> budget_;
    runtime::AsyncMutex exchange_lock_;
};

// What one attempt holds: the connection, its exchange lock, and the reservation of the
// response it read last. Made for every request, so its memory is reused.
class TlsOverTcpLaneGuard final : public TransportLane, public runtime::FrameCacheAllocated {
  public:
    TlsOverTcpLaneGuard(std::shared_ptr<TlsOverTcpConnection> connection,
                        runtime::AsyncMutex::Guard exchange)
        : connection_(std::move(connection)), exchange_(std::move(exchange)) {}

    runtime::Task<std::expected<void, ClientError>> send_counted_request(
        EncodedRequest request, RequestDeadline deadline,
        RequestBudgetReservation counted) override;
    SendStart start_counted_send(EncodedRequest&& request, RequestDeadline deadline,
                                 RequestBudgetReservation&& counted) override;
    runtime::Task<std::expected<void, ClientError>> read_response(
        RequestDeadline deadline, std::uint64_t response_maximum,
        std::optional<protocol::IncomingFrame>& frame) override;
    RequestBudgetReservation take_response_reservation() override;
    void release() override {}
    // A request or response left half-way on the stream would be read by the next one.
    bool abandon() override;
    bool request_may_have_left() const override { return !refused_; }

  private:
    // The budget's share for the frame (taking over `counted`) once the lane may send it.
    std::expected<RequestBudgetReservation, ClientError> admit(const protocol::OutgoingFrame& frame,
                                                               RequestBudgetReservation counted);

    // Declared first: the lock and the reservation go before the connection does.
    std::shared_ptr<TlsOverTcpConnection> connection_;
    runtime::AsyncMutex::Guard exchange_;
    RequestBudgetReservation response_reservation_;  // empty when none is held
    bool refused_ = false;  // the lane was retired before the send wrote anything
};

// TLS 1.3 over TCP on the readiness runtime.
class TlsOverTcpTransport final : public Transport {
  public:
    std::expected<void, ClientError> require_runtime() const override;
    runtime::Task<std::expected<OpenedConnection, ClientError>> open_connection(
        ConnectionOpenRequest request) const override;
};

}  // namespace quorvelin::core
