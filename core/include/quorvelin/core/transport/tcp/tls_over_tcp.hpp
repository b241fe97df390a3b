#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/transport/tcp/tls_session.hpp"
#include "quorvelin/core/transport/transport.hpp"
#include "quorvelin/runtime/async_mutex.hpp"

namespace quorvelin::core {

// A pipelined exchange's place among those whose request went out and whose response is
// not read yet. Only the first may read; the one after it is woken when it leaves. Before
// its own response it reads and drops those of exchanges given up ahead of it.
struct ResponseTurn {
    runtime::Notify reached;
    std::uint64_t discard_before = 0;
    ResponseTurn* next = nullptr;
    ResponseTurn* previous = nullptr;
};

// The turns of one lane, first to last; they live in their exchanges' lane guards.
class ResponseTurns {
  public:
    bool empty() const { return first_ == nullptr; }
    ResponseTurn* first() const { return first_; }
    void push_back(ResponseTurn& turn) {
        turn.previous = last_;
        turn.next = nullptr;
        (last_ != nullptr ? last_->next : first_) = &turn;
        last_ = &turn;
    }
    void remove(ResponseTurn& turn) {
        (turn.previous != nullptr ? turn.previous->next : first_) = turn.next;
        (turn.next != nullptr ? turn.next->previous : last_) = turn.previous;
        turn.next = turn.previous = nullptr;
    }

  private:
    ResponseTurn* first_ = nullptr;
    ResponseTurn* last_ = nullptr;
};

// The TLS stream of one connection. The sending and receiving halves are locked
// independently (a write and the background close contend for the first, only the
// reader takes the second); the flags only ever go from false to true.
struct TlsOverTcpLane {
    explicit TlsOverTcpLane(TlsSession tls, bool pipelined_requests = false)
        : session(std::move(tls)), pipelined(pipelined_requests) {}

    TlsSession session;
    runtime::AsyncMutex write_half;
    runtime::AsyncMutex read_half;
    std::atomic<bool> closed{false};  // retired: no further frame may be written
    std::atomic<bool> failed{false};  // a write, flush or read failed: no further read
    // Requests go out without waiting for the responses before them; the responses are
    // read in the order the requests were written. Touched only on the runtime that drives
    // the connection.
    const bool pipelined;
    ResponseTurns turns;
    // Responses of exchanges given up with no turn behind them: the next turn drops them.
    std::uint64_t discards_pending = 0;
    // The frames of one pass of the runtime, encrypted together (as few records as they
    // fill) and sent in one flush made after it. Any write to the session seals them first,
    // so the stream keeps the order the turns were taken in.
    std::vector<std::uint8_t> unsealed;
    bool flush_scheduled = false;
};

// Retires the lane; the first caller starts the background shutdown of its TLS stream
// (on the current readiness runtime; without one nothing more happens).
void mark_lane_closed(const std::shared_ptr<TlsOverTcpLane>& lane);

// One TLS-over-TCP connection: one request at a time, from lane acquisition to the end
// of the attempt, under the exchange lock; or, pipelined, every attempt at once, each
// reading its response in its request's turn.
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
    TlsOverTcpLaneGuard(const TlsOverTcpLaneGuard&) = delete;
    TlsOverTcpLaneGuard& operator=(const TlsOverTcpLaneGuard&) = delete;
    ~TlsOverTcpLaneGuard() override;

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

    const std::shared_ptr<TlsOverTcpLane>& lane() const { return connection_->lane(); }
    const std::shared_ptr<RequestBudget>& budget() const { return connection_->budget(); }
    // The exchange's turn to read when it has one (pipelined, its request written).
    ResponseTurn* turn() { return in_turn_ ? &turn_ : nullptr; }
    // A byte of the stream was taken for this exchange: giving it up now puts the stream
    // out of step.
    void note_read_begun() { read_begun_ = true; }

  private:
    // The budget's share for the frame (taking over `counted`) once the lane may send it.
    std::expected<RequestBudgetReservation, ClientError> admit(const protocol::OutgoingFrame& frame,
                                                               RequestBudgetReservation counted);
    // Pipelined: the exchange's turn to read, taken as its first byte is written.
    void take_turn();

    // Declared first: the lock and the reservation go before the connection does.
    std::shared_ptr<TlsOverTcpConnection> connection_;
    runtime::AsyncMutex::Guard exchange_;
    RequestBudgetReservation response_reservation_;  // empty when none is held
    bool refused_ = false;  // the lane was retired before the send wrote anything
    ResponseTurn turn_;
    bool in_turn_ = false;          // turn_ is among the lane's turns
    bool send_unfinished_ = false;  // a first byte of the frame was written, not yet the last
    bool read_begun_ = false;
};

// TLS 1.3 over TCP on the readiness runtime. `pipelined`: its connections carry many
// requests at once, for servers that answer a connection's requests in the order they came.
class TlsOverTcpTransport final : public Transport {
  public:
    explicit TlsOverTcpTransport(bool pipelined = false) : pipelined_(pipelined) {}
    std::expected<void, ClientError> require_runtime() const override;
    runtime::Task<std::expected<OpenedConnection, ClientError>> open_connection(
        ConnectionOpenRequest request) const override;

  private:
    bool pipelined_;
};

}  // namespace quorvelin::core
