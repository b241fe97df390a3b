#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/error/transport_backend.hpp"
#include "quorvelin/core/transport/quic/quic_engine.hpp"
#include "quorvelin/core/transport/quic/stream_lane_pool.hpp"
#include "quorvelin/core/transport/transport.hpp"

namespace quorvelin::core {

// What tells the two QUIC transports apart above their network driver.
struct QuicBackend {
    TransportBackend backend;
    std::string_view runtime_required;  // the fixed missing-runtime message
    bool (*runtime_active)() noexcept;  // a runtime of the transport's kind drives this thread
};

// Runtime{backend, runtime_required} when no runtime of the backend's kind is active.
std::expected<void, ClientError> require_quic_runtime(const QuicBackend& backend);

// One QUIC connection of either runtime: its engine, its lanes and the client's budget.
// Dropping the last reference closes the connection like close() (code 0, "client
// closed"), so its background task ends and its socket is released.
class QuicConnection : public TransportConnection,
                       public std::enable_shared_from_this<QuicConnection> {
  public:
    QuicConnection(const QuicBackend& backend, std::shared_ptr<QuicEngine> engine,
                   std::shared_ptr<RequestBudget> budget, std::uint64_t max_in_flight,
                   std::vector<std::uint8_t> negotiated_protocol);
    ~QuicConnection() override;

    // A leased StreamLane: an idle stream pair, or a new stream while fewer than
    // max_in_flight exist, within the deadline. An idle pair the server stopped or reset
    // is retired instead.
    runtime::Task<std::expected<std::unique_ptr<TransportLane>, ClientError>> acquire_lane(
        RequestDeadline deadline) override;
    void close() override { engine_->close(); }
    ConnectionLiveness liveness() override { return engine_->liveness(); }
    bool broken_by_timeout(runtime::Instant started) override {
        return engine_->silent_since(started);
    }

    const QuicBackend& backend() const noexcept { return backend_; }
    QuicEngine& engine() noexcept { return *engine_; }
    StreamLanePool<QuicStream>& lane_pool() noexcept { return lane_pool_; }
    const std::shared_ptr<RequestBudget>& budget() const noexcept { return budget_; }
    const std::vector<std::uint8_t>& negotiated_protocol() const noexcept {
        return negotiated_protocol_;
    }

  private:
    // open_stream_lane: a new stream within `time_left`.
    runtime::Task<std::expected<QuicStream, ClientError>> open_stream_lane(
        std::chrono::nanoseconds time_left);

    QuicBackend backend_;
    std::shared_ptr<QuicEngine> engine_;
    std::shared_ptr<RequestBudget> budget_;
    std::vector<std::uint8_t> negotiated_protocol_;
    // Declared last: idle streams go before the engine reference.
    StreamLanePool<QuicStream> lane_pool_;
};

// One leased stream pair, carrying one request at a time. Dropping it without release()
// discards the pair (OpenSSL ends its open parts with code 0) and frees its pool slot.
class StreamLane final : public TransportLane {
  public:
    StreamLane(std::shared_ptr<QuicConnection> connection, QuicStream stream) noexcept
        : connection_(std::move(connection)), stream_pair_(std::move(stream)) {}
    StreamLane(const StreamLane&) = delete;
    StreamLane& operator=(const StreamLane&) = delete;
    ~StreamLane() override;

    // The frame's length is reserved in the budget while it is written, chunk by chunk;
    // the stream is not finished. A timer or write failure aborts the lane.
    runtime::Task<std::expected<void, ClientError>> send_counted_request(
        EncodedRequest request, RequestDeadline deadline,
        RequestBudgetReservation counted) override;
    // One response frame, the header byte by byte, each read under its own timer; a read
    // that fails or times out aborts the lane.
    runtime::Task<std::expected<void, ClientError>> read_response(
        RequestDeadline deadline, std::uint64_t response_maximum,
        std::optional<protocol::IncomingFrame>& frame) override;
    RequestBudgetReservation take_response_reservation() override;
    // The pair goes back to the pool's idle pairs.
    void release() override;
    // An exchange given up unfinished aborts the stream, as a failed read does; the
    // connection carries on.
    bool abandon() override {
        abort_quic_stream_pair();
        return false;
    }
    bool request_may_have_left() const override { return !refused_; }

    bool released() const noexcept { return !stream_pair_.has_value(); }
    std::uint64_t stream_id() const { return stream_pair_ ? stream_pair_->id() : UINT64_MAX; }

    // abort_quic_stream_pair: resets the sending part with code 1. OpenSSL has no call to
    // send STOP_SENDING with a chosen code; freeing the pair later stops the receiving
    // part with code 0.
    void abort_quic_stream_pair();

  private:
    friend class StreamLaneByteSource;

    // The pair is dropped and its pool slot freed.
    void discard_lane();

    std::shared_ptr<QuicConnection> connection_;
    std::optional<QuicStream> stream_pair_;
    RequestBudgetReservation response_reservation_;  // empty when none is held
    bool aborted_ = false;
    bool refused_ = false;  // the last send failed before OpenSSL took any of its bytes
};

}  // namespace quorvelin::core
