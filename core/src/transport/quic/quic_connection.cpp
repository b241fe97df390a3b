#include "quorvelin/core/transport/quic/quic_connection.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "quorvelin/core/transport/response_reader.hpp"
#include "quorvelin/core/transport/transport_failure.hpp"
#include "quorvelin/runtime/timed.hpp"

namespace quorvelin::core {
namespace {

// Idle stream pairs a quiet connection keeps for its next request.
constexpr std::uint64_t QUIET_IDLE_LANES_KEPT = 1;

ClientError lane_released() {
    return client_errors::Connection{"stream lane has already been released"};
}

}  // namespace

// Reads the leased stream for the response reader: the reads of one response under one
// timer to the request's deadline; a read that fails or times out aborts the lane. A small
// read (the header's bytes are asked for one at a time) looks at what has arrived in one
// go, and what the reader used of it is taken off the stream in one read: no byte past
// the frame is taken.
class StreamLaneByteSource final : public ResponseByteSource {
  public:
    StreamLaneByteSource(StreamLane& lane, RequestDeadline deadline) noexcept
        : lane_(lane), deadline_(deadline) {}
    StreamLaneByteSource(const StreamLaneByteSource&) = delete;
    StreamLaneByteSource& operator=(const StreamLaneByteSource&) = delete;
    ~StreamLaneByteSource() override { take_used(); }

    runtime::Task<std::expected<std::size_t, ClientError>> read(std::span<std::uint8_t> into,
                                                                Operation phase) override {
        auto left = remaining_until_deadline(deadline_, phase);
        if (!left) {
            co_return std::unexpected(std::move(left.error()));
        }
        const runtime::Instant until = runtime::saturating_deadline(runtime::Clock::now(), *left);
        for (;;) {
            if (looked_) {
                auto outcome = finish(*looked_);
                looked_.reset();
                co_return outcome;
            }
            if (const std::size_t taken = take(into); taken > 0) {
                co_return taken;
            }
            if (looked_) {
                continue;
            }
            if (!co_await runtime::deadline_race(until, lane_.stream_pair_->wait_for_progress())) {
                lane_.abort_quic_stream_pair();
                co_return std::unexpected(
                    client_error_from_transport_failure(transport_failure_timeout(
                        lane_.connection_->backend().backend, Operation::StreamRead, *left)));
            }
        }
    }

    // Received bytes while the deadline has not passed; anything else (a wait, the
    // stream's end or failure, the deadline) is left to `read`, the outcome it looked at
    // kept for it.
    std::size_t take_ready(std::span<std::uint8_t> into) override {
        if (used_ == looked_at_ &&
            (looked_ || !remaining_until_deadline(deadline_, Operation::ResponseBodyRead))) {
            return 0;
        }
        return take(into);
    }
    std::span<const std::uint8_t> held() const override {
        return std::span(ahead_).subspan(used_, looked_at_ - used_);
    }
    void consume(std::size_t count) override { used_ += count; }

    // The lane's refusal before anything is read.
    std::expected<void, ClientError> begin(std::uint64_t /*response_maximum*/) const {
        if (auto left = remaining_until_deadline(deadline_, Operation::ResponseBodyRead); !left) {
            return std::unexpected(std::move(left.error()));
        }
        if (auto active = require_quic_runtime(lane_.connection_->backend()); !active) {
            return std::unexpected(std::move(active.error()));
        }
        if (!lane_.stream_pair_) {
            return std::unexpected(lane_released());
        }
        return {};
    }
    // The reply is always waited for by fill, which reads the clock first.
    static bool ready() { return false; }
    // Waits as a read of the header's first byte does, until a read would not wait: received
    // bytes looked at (`held` shows them), or an end of the stream that only a read tells.
    // Its one caller races it against the request's deadline, which it checks before it
    // starts it: a clock read or a timer of its own here would never end it first, and each
    // request would pay for them.
    runtime::Task<std::expected<bool, ClientError>> fill() {
        while (!look()) {
            co_await lane_.stream_pair_->wait_for_progress();
        }
        co_return true;
    }
    // A failed or abandoned read has aborted the stream where it had to.
    static void timed_out() {}
    static void failed(const ClientError& /*error*/) {}

  private:
    // Whether a read would not wait. A stream that cannot be looked at has ended or failed.
    bool look() {
        if (looked_ || used_ < looked_at_) {
            return true;
        }
        take_used();
        const std::optional<std::size_t> peeked = lane_.stream_pair_->peek_ready(ahead_);
        if (!peeked) {
            return true;
        }
        looked_at_ = *peeked;
        return looked_at_ > 0;
    }

    // Bytes received so far, from those looked at or straight off the stream; 0 when none
    // are there yet, or with the outcome of a read that found none kept in looked_.
    std::size_t take(std::span<std::uint8_t> into) {
        if (used_ == looked_at_) {
            take_used();
            std::optional<std::size_t> peeked;
            if (into.size() < ahead_.size()) {
                peeked = lane_.stream_pair_->peek_ready(ahead_);
            }
            if (!peeked) {
                return take_now(into);
            }
            looked_at_ = *peeked;
        }
        const std::size_t taken = std::min(into.size(), looked_at_ - used_);
        std::copy_n(ahead_.begin() + static_cast<std::ptrdiff_t>(used_), taken, into.begin());
        used_ += taken;
        return taken;
    }

    std::size_t take_now(std::span<std::uint8_t> into) {
        auto ready = lane_.stream_pair_->try_read(into);
        if (ready && *ready && **ready > 0) {
            return **ready;
        }
        if (ready) {
            looked_ = std::move(*ready);
        }
        return 0;
    }

    // Takes the looked-at bytes the reader has used off the stream; they are there.
    void take_used() {
        while (used_ > 0) {
            auto read = lane_.stream_pair_->try_read(std::span(ahead_).first(used_));
            if (!read || !*read || **read == 0) {
                break;
            }
            used_ -= **read;
        }
        used_ = 0;
        looked_at_ = 0;
    }

    std::expected<std::size_t, ClientError> finish(
        const std::expected<std::size_t, std::string>& read) {
        if (!read) {
            lane_.abort_quic_stream_pair();
            return std::unexpected(client_error_from_transport_failure(transport_failure_from_text(
                lane_.connection_->backend().backend, Operation::StreamRead, read.error())));
        }
        return *read;
    }

    StreamLane& lane_;
    RequestDeadline deadline_;
    std::optional<std::expected<std::size_t, std::string>> looked_;
    // Bytes looked at without taking them, and how many of them the reader has used.
    std::array<std::uint8_t, 256> ahead_{};
    std::size_t looked_at_ = 0;
    std::size_t used_ = 0;
};

namespace {

runtime::Task<std::expected<void, std::string>> write_frame(QuicStream& stream,
                                                            const EncodedRequest& request) {
    for (const std::span<const std::uint8_t> chunk : encoded_request_chunks(request)) {
        if (chunk.empty()) {
            continue;
        }
        if (auto written = co_await stream.write_all(chunk); !written) {
            co_return std::unexpected(std::move(written.error()));
        }
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<void, ClientError> require_quic_runtime(const QuicBackend& backend) {
    if (!backend.runtime_active()) {
        return std::unexpected(client_error_from_transport_failure(
            transport_failure_runtime(backend.backend, backend.runtime_required)));
    }
    return {};
}

QuicConnection::QuicConnection(const QuicBackend& backend, std::shared_ptr<QuicEngine> engine,
                               std::shared_ptr<RequestBudget> budget, std::uint64_t max_in_flight,
                               std::vector<std::uint8_t> negotiated_protocol)
    : backend_(backend),
      engine_(std::move(engine)),
      budget_(std::move(budget)),
      negotiated_protocol_(std::move(negotiated_protocol)),
      lane_pool_(max_in_flight) {
    // Each idle pair holds OpenSSL's stream state and buffers (about 7 KiB): those a burst
    // opened go once the connection has been quiet, while a busy one keeps them for reuse.
    engine_->on_quiet([this] { lane_pool_.trim_idle(QUIET_IDLE_LANES_KEPT); });
}

QuicConnection::~QuicConnection() {
    engine_->on_quiet({});
    engine_->close();
}

runtime::Task<std::expected<QuicStream, ClientError>> QuicConnection::open_stream_lane(
    std::chrono::nanoseconds time_left) {
    auto opened = co_await runtime::with_timeout(time_left, engine_->open_stream());
    if (!opened) {
        co_return std::unexpected(client_error_from_transport_failure(
            transport_failure_timeout(backend_.backend, Operation::StreamOpen, time_left)));
    }
    if (!*opened) {
        co_return std::unexpected(client_error_from_transport_failure(
            transport_failure_from_text(backend_.backend, Operation::StreamOpen, opened->error())));
    }
    co_return std::move(**opened);
}

runtime::Task<std::expected<std::unique_ptr<TransportLane>, ClientError>>
QuicConnection::acquire_lane(RequestDeadline deadline) {
    if (auto left = remaining_until_deadline(deadline, Operation::StreamAcquisition); !left) {
        co_return std::unexpected(std::move(left.error()));
    }
    if (auto active = require_quic_runtime(backend_); !active) {
        co_return std::unexpected(std::move(active.error()));
    }
    for (;;) {
        // An idle pair needs neither the pool's wait nor a timer.
        auto pair = lane_pool_.try_take_idle();
        if (!pair) {
            auto open = [this](std::chrono::nanoseconds time_left) {
                return open_stream_lane(time_left);
            };
            auto leased = co_await runtime::with_deadline(
                deadline.instant, lane_pool_.acquire_pooled_lane(deadline, std::move(open)));
            if (!leased) {
                co_return std::unexpected(
                    ClientError(client_errors::Timeout{Operation::StreamAcquisition}));
            }
            if (!*leased) {
                co_return std::unexpected(std::move(leased->error()));
            }
            pair = std::move(**leased);
        }
        // A pair the server stopped or reset while it sat idle would fail the request; it
        // is retired, and the request takes another.
        if (!pair->ended_by_peer()) {
            co_return std::make_unique<StreamLane>(shared_from_this(), std::move(*pair));
        }
        lane_pool_.discard(std::move(*pair));
    }
}

StreamLane::~StreamLane() {
    discard_lane();
}

void StreamLane::discard_lane() {
    if (stream_pair_) {
        QuicStream pair = std::move(*stream_pair_);
        stream_pair_.reset();
        connection_->lane_pool().discard(std::move(pair));
    }
}

void StreamLane::abort_quic_stream_pair() {
    if (stream_pair_ && !aborted_) {
        aborted_ = true;
        stream_pair_->reset(QUIC_ABORT_CODE);
    }
}

runtime::Task<std::expected<void, ClientError>> StreamLane::send_counted_request(
    EncodedRequest request, RequestDeadline deadline, RequestBudgetReservation counted) {
    if (!stream_pair_) {
        co_return std::unexpected(lane_released());
    }
    const std::uint64_t length = encoded_request_frame(request).total_length();
    auto reservation =
        try_reserve_request_budget_over(connection_->budget(), length, std::move(counted));
    if (!reservation) {
        co_return std::unexpected(std::move(reservation.error()));
    }
    const TransportBackend backend = connection_->backend().backend;
    const std::uint64_t taken_before = stream_pair_->bytes_taken();
    // The time left is read once, for the message of a write that runs out of it.
    const auto time_left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline.instant - runtime::Clock::now());
    auto written =
        co_await runtime::deadline_race(deadline.instant, write_frame(*stream_pair_, request));
    if (!written) {
        // Waiting for credit before OpenSSL took a byte (the connection stalled): nothing left.
        refused_ = stream_pair_->bytes_taken() == taken_before;
        abort_quic_stream_pair();
        co_return std::unexpected(client_error_from_transport_failure(
            transport_failure_timeout(backend, Operation::StreamWrite, time_left)));
    }
    if (!*written) {
        // Refused at the first byte (the connection has ended, say): nothing can have left.
        refused_ = stream_pair_->bytes_taken() == taken_before;
        abort_quic_stream_pair();
        co_return std::unexpected(client_error_from_transport_failure(
            transport_failure_from_text(backend, Operation::StreamWrite, written->error())));
    }
    co_return std::expected<void, ClientError>{};
}

runtime::Task<std::expected<void, ClientError>> StreamLane::read_response(
    RequestDeadline deadline, std::uint64_t response_maximum,
    std::optional<protocol::IncomingFrame>& frame) {
    return read_lane_response<StreamLaneByteSource>(*this, deadline, connection_->budget(),
                                                    response_maximum, QUIC_FRAMING,
                                                    {frame, response_reservation_});
}

RequestBudgetReservation StreamLane::take_response_reservation() {
    return std::exchange(response_reservation_, {});
}

void StreamLane::release() {
    response_reservation_ = {};
    if (aborted_) {
        discard_lane();  // a broken stream never goes back to the idle pairs
        return;
    }
    if (stream_pair_) {
        QuicStream pair = std::move(*stream_pair_);
        stream_pair_.reset();
        connection_->lane_pool().give_back(std::move(pair));
    }
}

}  // namespace quorvelin::core
