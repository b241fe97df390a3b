#include "quorvelin/core/transport/tcp/tls_over_tcp.hpp"

#include <format>
#include <utility>

#include "quorvelin/core/config/server_name.hpp"
#include "quorvelin/core/tls/ssl_context_factory.hpp"
#include "quorvelin/core/tls/tls_policy.hpp"
#include "quorvelin/core/transport/response_reader.hpp"
#include "quorvelin/protocol/limits.hpp"
#include "quorvelin/protocol/request_layout.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/timed.hpp"

namespace quorvelin::core {
namespace {

constexpr std::string_view RUNTIME_REQUIRED =
    "TLS-over-TCP transport requires an active readiness runtime";

// Frames up to one TLS record's plaintext: far below the size at which the session sends
// early, so they are encrypted whole before the flush.
constexpr std::uint64_t MAX_FRAME_ENCRYPTED_WHOLE = 16 * 1024;

ClientError connection_error(std::string message) {
    return client_errors::Connection{std::move(message)};
}

ClientError timeout(Operation phase) {
    return client_errors::Timeout{phase};
}

runtime::Task<runtime::AsyncMutex::Guard> lock(runtime::AsyncMutex& mutex) {
    co_return co_await mutex.lock();
}

// Encrypts the pipelined frames waiting for their pass's flush into the session, ahead of
// anything written after them; the sending half is held.
std::expected<void, std::string> seal(TlsOverTcpLane& lane) {
    std::span<const std::uint8_t> left(lane.unsealed);
    while (!left.empty()) {
        auto encrypted = lane.session.write(left);
        if (!encrypted || *encrypted == 0) {
            lane.unsealed.clear();
            return std::unexpected(encrypted ? std::string("TLS write made no progress")
                                             : std::move(encrypted.error()));
        }
        left = left.subspan(*encrypted);
    }
    lane.unsealed.clear();
    return {};
}

runtime::Task<void> close_lane_in_background(std::shared_ptr<TlsOverTcpLane> lane) {
    const runtime::AsyncMutex::Guard sending = co_await lane->write_half.lock();
    // Whole frames of a retired lane still leave: the server may act on them, and their
    // requests answer as sent.
    (void)seal(*lane);
    co_await lane->session.shutdown();
}

// The frames the pipelined sends of one pass gathered, sealed and flushed together: a
// write that fails fails the lane, and its readers learn so from the stream.
runtime::Task<void> flush_pipelined(std::shared_ptr<TlsOverTcpLane> lane) {
    const runtime::AsyncMutex::Guard sending = co_await lane->write_half.lock();
    lane->flush_scheduled = false;
    std::expected<void, std::string> sent = seal(*lane);
    if (sent) {
        sent = co_await lane->session.flush();
    }
    if (!sent) {
        lane->failed.store(true);
        mark_lane_closed(lane);
    }
}

// The lane's receiving half, for one response read: it holds the half from its first
// wait to the read's end. A pipelined exchange reads only once its turn has come.
class LaneByteSource final : public ResponseByteSource {
  public:
    LaneByteSource(TlsOverTcpLaneGuard& guard, RequestDeadline /*deadline*/)
        : guard_(guard), lane_(guard.lane()), session_(lane_->session), turn_(guard.turn()) {}
    runtime::Task<std::expected<std::size_t, ClientError>> read(std::span<std::uint8_t> into,
                                                                Operation /*phase*/) override {
        // Waits in this task: a read costs one task however many layers it passes.
        for (;;) {
            if (auto read = session_.read_now(into)) {
                if (!*read) {
                    co_return std::unexpected(connection_error(std::move(read->error())));
                }
                taken(**read);
                co_return **read;
            }
            co_await session_.readable();
        }
    }
    std::size_t take_ready(std::span<std::uint8_t> into) override {
        const std::size_t count = session_.take_buffered(into);
        taken(count);
        return count;
    }
    std::span<const std::uint8_t> held() const override { return session_.buffered(); }
    void consume(std::size_t count) override {
        taken(count);
        session_.skip_buffered(count);
    }

    std::expected<void, ClientError> begin(std::uint64_t response_maximum) {
        if (lane_->failed.load()) [[unlikely]] {
            return std::unexpected(lane_failed());
        }
        if (response_maximum == 0) [[unlikely]] {
            return std::unexpected(
                configuration_error("response maximum", "must be greater than zero"));
        }
        // Only the exchange holding the connection (or the first turn) reads, so the half
        // is free.
        if (in_turn()) {
            if (auto idle = lane_->read_half.try_lock()) {
                receiving_ = std::move(*idle);
            }
        }
        return {};
    }
    // Bytes held already (a reply usually comes in one record) need no wait.
    bool ready() const {
        return receiving_.owns_lock() && !session_.buffered().empty() &&
               (turn_ == nullptr || turn_->discard_before == 0);
    }
    // Waits for the turn and the half, drops the responses of exchanges given up ahead of
    // this one, then waits until the session holds decrypted bytes: false at the end of the
    // stream, or the failure a read would have answered.
    runtime::Task<std::expected<bool, ClientError>> fill() {
        while (!in_turn()) {
            co_await turn_->reached.notified();
            if (lane_->failed.load()) {
                co_return std::unexpected(lane_failed());
            }
        }
        if (!receiving_.owns_lock()) {
            receiving_ = co_await lane_->read_half.lock();
        }
        for (; turn_ != nullptr && turn_->discard_before > 0; --turn_->discard_before) {
            std::optional<protocol::IncomingFrame> dropped;
            RequestBudgetReservation held;
            auto read =
                co_await read_response_frame(*this, guard_.budget(), protocol::RESPONSE_FRAME_MAX,
                                             TLS_OVER_TCP_FRAMING, {dropped, held});
            if (!read) {
                co_return std::unexpected(std::move(read.error()));
            }
        }
        for (;;) {
            if (auto filled = session_.fill_now()) {
                if (!*filled) [[unlikely]] {
                    co_return std::unexpected(connection_error(std::move(filled->error())));
                }
                co_return **filled > 0;
            }
            co_await session_.readable();
        }
    }
    void timed_out() {
        receiving_.unlock();
        mark_lane_closed(lane_);
    }
    void failed(const ClientError& error) {
        if (error.kind() != ClientErrorKind::ResourceLimit) {
            lane_->failed.store(true);
        }
        mark_lane_closed(lane_);
    }

  private:
    static ClientError lane_failed() { return connection_error("TLS-over-TCP lane has failed"); }
    void taken(std::size_t count) {
        if (count > 0) {
            guard_.note_read_begun();
        }
    }
    bool in_turn() const { return turn_ == nullptr || lane_->turns.first() == turn_; }

    TlsOverTcpLaneGuard& guard_;
    const std::shared_ptr<TlsOverTcpLane>& lane_;
    TlsSession& session_;
    ResponseTurn* turn_;  // null: the exchange holds the whole connection
    runtime::AsyncMutex::Guard receiving_;
};

// A half of the lane raced against `until`; a free one is taken without a task.
auto locked_until(runtime::AsyncMutex& half, runtime::Instant until) {
    return runtime::deadline_race_unless_ready(
        until, [&half] { return half.try_lock(); }, [&half] { return lock(half); });
}

// The session's flush raced against `until`; a flush the socket takes at once makes no task.
auto flushed_until(TlsSession& session, runtime::Instant until) {
    return runtime::deadline_race_unless_ready(
        until, [&session] { return session.flush_now(); }, [&session] { return session.flush(); });
}

std::expected<void, std::string> check_lane_frame(const TlsOverTcpLane& lane,
                                                  const protocol::OutgoingFrame& frame) {
    if (lane.closed.load()) {
        return std::unexpected(std::string("TLS-over-TCP lane is closed"));
    }
    if (frame.total_length() == 0) {
        return std::unexpected(std::string("request frame must not be empty"));
    }
    if (frame.total_length() > protocol::MAX_REQUEST_FRAME_LEN) {
        return std::unexpected(
            std::format("request frame exceeds {} bytes", protocol::MAX_REQUEST_FRAME_LEN));
    }
    return {};
}

// Encrypts a first part of `bytes` into the session: the bytes taken, at least one.
std::expected<std::size_t, std::string> encrypt_some(TlsSession& session,
                                                     std::span<const std::uint8_t> bytes) {
    auto encrypted = session.write(bytes);
    if (encrypted && *encrypted == 0) {
        return std::unexpected(std::string("TLS write made no progress"));
    }
    return encrypted;
}

// Encrypts all of `frame` into the session, with no flush in between.
std::expected<void, std::string> encrypt_whole(TlsSession& session,
                                               const protocol::OutgoingFrame& frame) {
    for (const std::span<const std::uint8_t> chunk : frame.chunks()) {
        for (std::size_t offset = 0; offset < chunk.size();) {
            auto encrypted = encrypt_some(session, chunk.subspan(offset));
            if (!encrypted) {
                return std::unexpected(std::move(encrypted.error()));
            }
            offset += *encrypted;
        }
    }
    return {};
}

// How every send ends once its frame is encrypted (`written` says whether that failed):
// the flush, and the close of a lane retired while the frame went out. Holds the sending
// half and the frame's reservation to the end.
runtime::Task<std::expected<void, ClientError>> end_send(
    const std::shared_ptr<TlsOverTcpLane>& lane, runtime::AsyncMutex::Guard held,
    RequestBudgetReservation /*reservation*/, runtime::Instant until,
    std::expected<void, std::string> written, bool& unfinished) {
    std::optional<runtime::AsyncMutex::Guard> sending(std::move(held));
    auto timed_out = [&sending, &lane] {
        sending.reset();
        mark_lane_closed(lane);
        return std::unexpected(timeout(Operation::RequestWrite));
    };
    if (written) {
        auto flushed = co_await flushed_until(lane->session, until);
        if (!flushed) {
            co_return timed_out();
        }
        written = std::move(*flushed);
    }
    if (!written) {
        lane->closed.store(true);
        lane->failed.store(true);
    }
    // Retired while the frame went out: the whole frame has left, so the server may act on
    // it; this counts as written, and its response may still be read.
    if (lane->closed.load()) {
        if (!co_await runtime::deadline_race(until, lane->session.shutdown())) {
            co_return timed_out();
        }
    }
    if (!written) {
        co_return std::unexpected(connection_error(std::move(written.error())));
    }
    unfinished = false;
    co_return std::expected<void, ClientError>{};
}

// Takes `turn` out of the lane's turns; the turn behind it is woken when it was the first.
void leave_turns(TlsOverTcpLane& lane, ResponseTurn& turn) {
    const bool first = lane.turns.first() == &turn;
    lane.turns.remove(turn);
    if (ResponseTurn* next = lane.turns.first(); first && next != nullptr) {
        next->reached.notify_one();
    }
}

}  // namespace

void mark_lane_closed(const std::shared_ptr<TlsOverTcpLane>& lane) {
    if (lane->closed.exchange(true)) {
        return;
    }
    runtime::ReadinessRuntime* runtime = runtime::ReadinessRuntime::current();
    if (runtime == nullptr) {
        return;
    }
    runtime->spawn(close_lane_in_background(lane));
}

bool TlsOverTcpConnection::retire_if_ended(bool may_read) {
    if (lane_->closed.load() || lane_->failed.load()) {
        return true;
    }
    if (!may_read || !lane_->session.ended_while_idle()) {
        return false;
    }
    lane_->failed.store(true);
    mark_lane_closed(lane_);
    return true;
}

ConnectionLiveness TlsOverTcpConnection::liveness() {
    // An exchange under way reads the stream itself: a probe would take its bytes.
    const bool idle = lane_->pipelined ? lane_->turns.empty() && lane_->discards_pending == 0
                                       : !exchange_lock_.is_locked();
    return retire_if_ended(idle) ? ConnectionLiveness::Ended : ConnectionLiveness::Live;
}

runtime::Task<std::expected<std::unique_ptr<TransportLane>, ClientError>>
TlsOverTcpConnection::acquire_lane(RequestDeadline deadline) {
    if (auto left = remaining_until_deadline(deadline, Operation::StreamAcquisition); !left) {
        co_return std::unexpected(std::move(left.error()));
    }
    if (lane_->pipelined) {
        co_return std::make_unique<TlsOverTcpLaneGuard>(shared_from_this(),
                                                        runtime::AsyncMutex::Guard());
    }
    // The check before the request could not look while another exchange held the stream:
    // the server may have ended it behind that exchange's reply.
    std::optional<runtime::AsyncMutex::Guard> locked = exchange_lock_.try_lock();
    const bool behind_another = !locked;
    if (behind_another) {
        auto waited = co_await runtime::deadline_race(deadline.instant, lock(exchange_lock_));
        if (!waited) {
            co_return std::unexpected(timeout(Operation::StreamAcquisition));
        }
        locked.emplace(std::move(*waited));
        static_cast<void>(retire_if_ended(true));
    }
    co_return std::make_unique<TlsOverTcpLaneGuard>(shared_from_this(), std::move(*locked));
}

std::unique_ptr<TransportLane> TlsOverTcpConnection::acquire_lane_now() {
    if (lane_->pipelined) {
        return std::make_unique<TlsOverTcpLaneGuard>(shared_from_this(),
                                                     runtime::AsyncMutex::Guard());
    }
    std::optional<runtime::AsyncMutex::Guard> locked = exchange_lock_.try_lock();
    if (!locked) {
        return nullptr;
    }
    return std::make_unique<TlsOverTcpLaneGuard>(shared_from_this(), std::move(*locked));
}

TlsOverTcpLaneGuard::~TlsOverTcpLaneGuard() {
    // The next exchange may read now (or, the lane failed, learn that it never will).
    if (in_turn_) {
        leave_turns(*lane(), turn_);
    }
}

void TlsOverTcpLaneGuard::take_turn() {
    TlsOverTcpLane& lane = *connection_->lane();
    if (lane.pipelined && !in_turn_) {
        turn_.discard_before = std::exchange(lane.discards_pending, 0);
        lane.turns.push_back(turn_);
        in_turn_ = true;
        send_unfinished_ = true;
    }
}

std::expected<RequestBudgetReservation, ClientError> TlsOverTcpLaneGuard::admit(
    const protocol::OutgoingFrame& frame, RequestBudgetReservation counted) {
    auto reservation = try_reserve_request_budget_over(connection_->budget(), frame.total_length(),
                                                       std::move(counted));
    if (!reservation) {
        return std::unexpected(std::move(reservation.error()));
    }
    const std::shared_ptr<TlsOverTcpLane>& lane = connection_->lane();
    // Retired while the lock was awaited (another exchange, or the look once the lock was
    // held, found the stream ended): refused without writing a byte.
    refused_ = lane->closed.load();
    if (auto checked = check_lane_frame(*lane, frame); !checked) {
        return std::unexpected(connection_error(std::move(checked.error())));
    }
    return reservation;
}

runtime::Task<std::expected<void, ClientError>> TlsOverTcpLaneGuard::send_counted_request(
    EncodedRequest request, RequestDeadline deadline, RequestBudgetReservation counted) {
    const protocol::OutgoingFrame& frame = encoded_request_frame(request);
    auto reservation = admit(frame, std::move(counted));
    if (!reservation) {
        co_return std::unexpected(std::move(reservation.error()));
    }
    const std::shared_ptr<TlsOverTcpLane>& lane = connection_->lane();
    // The request's deadline bounds the write; only its waits are raced against it, so the
    // write needs no task of its own.
    const runtime::Instant until = deadline.instant;
    auto locked = co_await locked_until(lane->write_half, until);
    if (!locked) {
        mark_lane_closed(lane);
        co_return std::unexpected(timeout(Operation::RequestWrite));
    }
    std::optional<runtime::AsyncMutex::Guard> sending(std::move(*locked));
    take_turn();

    std::expected<void, std::string> written = seal(*lane);
    for (const std::span<const std::uint8_t> chunk : frame.chunks()) {
        std::size_t offset = 0;
        while (written && offset < chunk.size()) {
            auto encrypted = encrypt_some(lane->session, chunk.subspan(offset));
            if (!encrypted) {
                written = std::unexpected(std::move(encrypted.error()));
                break;
            }
            offset += *encrypted;
            // A large frame goes out as it is encrypted, not all at once at the end.
            if (lane->session.send_due()) {
                auto sent = co_await flushed_until(lane->session, until);
                if (!sent) {
                    sending.reset();
                    mark_lane_closed(lane);
                    co_return std::unexpected(timeout(Operation::RequestWrite));
                }
                written = std::move(*sent);
            }
        }
        if (!written) {
            break;
        }
    }
    co_return co_await end_send(lane, std::move(*sending), std::move(*reservation), until,
                                std::move(written), send_unfinished_);
}

TransportLane::SendStart TlsOverTcpLaneGuard::start_counted_send(
    EncodedRequest&& request, RequestDeadline deadline, RequestBudgetReservation&& counted) {
    const protocol::OutgoingFrame& frame = encoded_request_frame(request);
    const std::shared_ptr<TlsOverTcpLane>& lane = connection_->lane();
    // A frame no longer than one record, with the sending half free, is encrypted whole
    // at once: only its flush, or the close of a retired lane, may still have to wait.
    std::optional<runtime::AsyncMutex::Guard> sending;
    if (frame.total_length() <= MAX_FRAME_ENCRYPTED_WHOLE) {
        sending = lane->write_half.try_lock();
    }
    if (!sending) {
        return send_counted_request(std::move(request), deadline, std::move(counted));
    }
    auto reservation = admit(frame, std::move(counted));
    if (!reservation) {
        return std::unexpected(std::move(reservation.error()));
    }
    take_turn();
    // Pipelined, the whole frame joins the pass's others and leaves with its flush.
    if (runtime::ReadinessRuntime* runtime = runtime::ReadinessRuntime::current();
        lane->pipelined && runtime != nullptr && !lane->closed.load()) {
        for (const std::span<const std::uint8_t> chunk : frame.chunks()) {
            lane->unsealed.insert(lane->unsealed.end(), chunk.begin(), chunk.end());
        }
        if (!std::exchange(lane->flush_scheduled, true)) {
            runtime->spawn(flush_pipelined(lane));
        }
        send_unfinished_ = false;
        return std::expected<void, ClientError>{};
    }
    // A lane retired meanwhile closes below as any other.
    std::expected<void, std::string> written = seal(*lane);
    if (written) {
        written = encrypt_whole(lane->session, frame);
    }
    if (written) {
        if (auto flushed = lane->session.flush_now()) {
            written = std::move(*flushed);
            if (written && !lane->closed.load()) {
                send_unfinished_ = false;
                return std::expected<void, ClientError>{};
            }
        }
    }
    return end_send(lane, std::move(*sending), std::move(*reservation), deadline.instant,
                    std::move(written), send_unfinished_);
}

runtime::Task<std::expected<void, ClientError>> TlsOverTcpLaneGuard::read_response(
    RequestDeadline deadline, std::uint64_t response_maximum,
    std::optional<protocol::IncomingFrame>& frame) {
    // No clock read here: the read races the deadline, and one that has passed ends a read
    // that has to wait at once, with the same timeout.
    return read_lane_response<LaneByteSource>(*this, deadline, connection_->budget(),
                                              response_maximum, TLS_OVER_TCP_FRAMING,
                                              {frame, response_reservation_});
}

bool TlsOverTcpLaneGuard::abandon() {
    const std::shared_ptr<TlsOverTcpLane>& lane = connection_->lane();
    if (lane->pipelined) {
        // Nothing of this exchange's on the stream.
        if (!in_turn_) {
            return false;
        }
        // Its whole frame went out and no byte of its response was taken: the exchange
        // behind it drops that response, and the stream stays in step.
        if (!send_unfinished_ && !read_begun_ && !lane->failed.load()) {
            const std::uint64_t dropped = 1 + std::exchange(turn_.discard_before, 0);
            if (ResponseTurn* behind = turn_.next) {
                behind->discard_before += dropped;
            } else {
                lane->discards_pending += dropped;
            }
            leave_turns(*lane, turn_);
            in_turn_ = false;
            return false;
        }
        // Otherwise the exchanges behind it would read out of step: none reads again, and
        // each learns so in its turn.
        lane->failed.store(true);
    }
    mark_lane_closed(lane);
    return true;
}

RequestBudgetReservation TlsOverTcpLaneGuard::take_response_reservation() {
    return std::exchange(response_reservation_, {});
}

std::expected<void, ClientError> TlsOverTcpTransport::require_runtime() const {
    if (runtime::ReadinessRuntime::current() == nullptr) {
        return std::unexpected(connection_error(std::string(RUNTIME_REQUIRED)));
    }
    return {};
}

runtime::Task<std::expected<OpenedConnection, ClientError>> TlsOverTcpTransport::open_connection(
    ConnectionOpenRequest request) const {
    if (auto active = require_runtime(); !active) {
        co_return std::unexpected(std::move(active.error()));
    }
    if (auto policy = enforce_tls_policy(request.tls); !policy) {
        co_return std::unexpected(std::move(policy.error()));
    }
    if (auto named = validate_server_name("server_name", request.server_name); !named) {
        co_return std::unexpected(std::move(named.error()));
    }
    // One connect timeout bounds the TCP connect and the handshake together.
    const runtime::Instant deadline =
        runtime::saturating_deadline(runtime::Clock::now(), request.timeout);
    auto connected = co_await runtime::with_deadline(
        deadline, runtime::readiness::TcpStream::connect(request.server_address));
    if (!connected) {
        co_return std::unexpected(timeout(Operation::ConnectionSetup));
    }
    if (!*connected) {
        co_return std::unexpected(client_error_from_io_error(connected->error()));
    }
    runtime::readiness::TcpStream stream = std::move(**connected);
    if (auto nodelay = stream.set_nodelay(true); !nodelay) {
        co_return std::unexpected(client_error_from_io_error(nodelay.error()));
    }

    auto context = create_ssl_context(request.tls, TlsTransport::TlsOverTcp);
    if (!context) {
        co_return std::unexpected(std::move(context.error()));
    }
    SslPtr ssl(SSL_new(context->get()));
    if (!ssl) {
        co_return std::unexpected(ClientError(client_errors::Tls{take_openssl_error("SSL_new")}));
    }
    if (auto named = set_verified_server_name(*ssl, request.server_name); !named) {
        co_return std::unexpected(std::move(named.error()));
    }
    // An idle connection holds no record buffers: about 20 KiB per client, for an
    // allocation of each on the next read and write.
    SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_set_connect_state(ssl.get());
    auto session = TlsSession::create(std::move(ssl), std::move(stream));
    if (!session) {
        co_return std::unexpected(ClientError(client_errors::Tls{std::move(session.error())}));
    }
    auto handshake = co_await runtime::with_deadline(deadline, session->handshake());
    if (!handshake) {
        co_return std::unexpected(timeout(Operation::Handshake));
    }
    if (!*handshake) {
        co_return std::unexpected(ClientError(client_errors::Io{std::move(handshake->error())}));
    }
    if (auto verified = verify_negotiated_tls_session(session->ssl()); !verified) {
        co_return std::unexpected(std::move(verified.error()));
    }

    auto lane = std::make_shared<TlsOverTcpLane>(std::move(*session), pipelined_);
    OpenedConnection opened{
        .connection =
            std::make_shared<TlsOverTcpConnection>(std::move(lane), std::move(request.budget)),
        .negotiated_alpn = std::vector<std::uint8_t>(kQuorvelinAlpn.begin(), kQuorvelinAlpn.end()),
    };
    co_return opened;
}

}  // namespace quorvelin::core
