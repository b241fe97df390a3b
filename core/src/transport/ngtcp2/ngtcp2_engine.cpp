/*
 * Runs one QUIC client connection over ngtcp2 and a datagram driver, and hands its streams to
 * coroutines. handle_events is one round: take datagrams in, fire due timers, send packets, wake
 * waiting tasks. Until start is called, wait_for_progress runs the rounds itself; afterwards the
 * background task in drive does, sleeping until a timer, the network or a wake. Stream handles
 * share a StreamState with the engine, which fills its inbox and drains its send queue. Once
 * start_shut_down has run, rounds send nothing more and drive only flushes the close.
 */
#include "quorvelin/core/transport/ngtcp2/ngtcp2_engine.hpp"

#include <algorithm>
#include <array>
#include <format>

#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::core {
namespace {

using quic_crypto::ngtcp2_now;
using quic_crypto::StreamWriteState;
using quic_crypto::unsent_vectors;

// While closing, what is left (the close going out) is waited for at least this long per
// round instead of in a busy loop.
constexpr auto CLOSING_ROUND_FLOOR = std::chrono::milliseconds(1);

// Datagrams taken in per round at most, so that a flood cannot starve the sends.
constexpr std::size_t kReceivesPerRound = 4;

// The most a write_all call copies into one chunk of a stream's queue.
constexpr std::size_t kChunk = 64 * 1024;

// Vectors handed to ngtcp2 per stream write; a datagram holds fewer chunks than this.
constexpr std::size_t kVectors = 4;

// Received bytes read past the inbox's start before it is compacted.
constexpr std::size_t kInboxSlack = 64 * 1024;

// Converts through the time left, so ngtcp2's clock and the runtime's need not share an origin. A
// stamp of 5,000,000 at now 2,000,000 becomes 3 ms from now; a past stamp becomes now, and
// UINT64_MAX, ngtcp2's sign for no timer, becomes never.
runtime::Instant instant_of(ngtcp2_tstamp stamp, ngtcp2_tstamp now) {
    if (stamp == UINT64_MAX) {
        return runtime::Instant::max();
    }
    const auto left = stamp > now ? std::chrono::nanoseconds(std::min<std::uint64_t>(
                                        stamp - now, std::chrono::nanoseconds::max().count()))
                                  : std::chrono::nanoseconds::zero();
    return runtime::saturating_deadline(runtime::Clock::now(), left);
}

// Counts a task as waiting for as long as the object lives. Being a destructor, the decrement also
// runs if the coroutine is destroyed while suspended, so after_read can rely on the count.
class Waiting {
  public:
    explicit Waiting(std::size_t& count) noexcept : count_(count) { ++count_; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { --count_; }

  private:
    std::size_t& count_;
};

}  // namespace

// One stream of an Ngtcp2Engine. Freeing it ends both parts with code 0, unless the
// stream has ended already; its state stays with the engine until ngtcp2 forgets it.
class Ngtcp2Stream final : public QuicStreamPart {
  public:
    Ngtcp2Stream(std::shared_ptr<Ngtcp2Engine> engine,
                 std::shared_ptr<Ngtcp2Engine::StreamState> state) noexcept
        : engine_(std::move(engine)), state_(std::move(state)) {}
    Ngtcp2Stream(const Ngtcp2Stream&) = delete;
    Ngtcp2Stream& operator=(const Ngtcp2Stream&) = delete;
    ~Ngtcp2Stream() override { engine_->release_stream(*state_); }

    std::uint64_t id() const override { return static_cast<std::uint64_t>(state_->id); }
    runtime::Task<std::expected<void, std::string>> write_all(
        std::span<const std::uint8_t> bytes) override;
    std::uint64_t bytes_taken() const noexcept override { return state_->written; }
    std::optional<std::expected<std::size_t, std::string>> try_read(
        std::span<std::uint8_t> into) override;
    std::optional<std::size_t> peek_ready(std::span<std::uint8_t> into) override;
    runtime::Task<void> wait_for_progress() override { return engine_->wait_for_progress(); }
    void reset(std::uint64_t code) override;
    bool ended_by_peer() const override {
        return state_->finished_by_peer || state_->reset_by_peer || state_->send_shut;
    }

  private:
    // Why the stream cannot carry bytes any more; nothing while it can.
    std::optional<std::string> read_failure() const;

    // Keeps the engine alive while a stream handle exists.
    std::shared_ptr<Ngtcp2Engine> engine_;
    // Shared with the engine's map, so the state survives when release_stream erases the map entry
    // in the middle of its work.
    std::shared_ptr<Ngtcp2Engine::StreamState> state_;
};

Ngtcp2Engine::Ngtcp2Engine(std::unique_ptr<Ngtcp2Driver> driver) noexcept
    : driver_(std::move(driver)) {}

Ngtcp2Engine::~Ngtcp2Engine() {
    // The connection's last calls may still report streams: nothing listens any more.
    if (connection_) {
        connection_->on_events(nullptr);
        connection_->on_stream_data({});
    }
    connection_.reset();
}

std::expected<std::shared_ptr<Ngtcp2Engine>, std::string> Ngtcp2Engine::create(
    SSL_CTX& context, std::string_view server_name, std::unique_ptr<Ngtcp2Driver> driver,
    const runtime::SocketAddress& peer) {
    auto local = driver->local_address();
    if (!local) {
        return std::unexpected(local.error().message());
    }
    quic_crypto::TlsClientConnectionSettings settings;
    // The connect's own timer bounds the handshake.
    settings.handshake_timeout = std::chrono::hours(24);
    settings.max_udp_payload_size = Ngtcp2Driver::kReceiveSize;
    auto connection = quic_crypto::TlsClientConnection::create(context, server_name, *local, peer,
                                                               settings, ngtcp2_now());
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    std::shared_ptr<Ngtcp2Engine> engine(new Ngtcp2Engine(std::move(driver)));
    engine->connection_ = std::move(*connection);
    // The callbacks get a plain pointer: a shared one would make the engine own itself through its
    // connection and never be freed. The destructor detaches them before the connection goes.
    Ngtcp2Engine* raw = engine.get();
    engine->connection_->on_events(raw);
    engine->connection_->on_stream_data(
        [raw](std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) {
            StreamState* stream = raw->find(stream_id);
            if (stream == nullptr) {
                return;  // refused, or its handle is gone: what it carries is unread
            }
            // No credit is given back here. That happens when try_read or release_stream takes the
            // bytes, so a slow reader holds the server back through flow control.
            stream->inbox.insert(stream->inbox.end(), data.begin(), data.end());
            stream->finished_by_peer = stream->finished_by_peer || fin;
        });
    return engine;
}

Ngtcp2Engine::StreamState* Ngtcp2Engine::find(std::int64_t stream_id) {
    const auto found = streams_.find(stream_id);
    return found == streams_.end() ? nullptr : found->second.get();
}

// Completes in the task that awaits it: as long as start has not been called, each
// wait_for_progress runs rounds by itself.
runtime::Task<std::expected<void, std::string>> Ngtcp2Engine::handshake() {
    for (;;) {
        if (connection_->handshake_completed()) {
            handshake_done_ = true;
            const auto idle = connection_->negotiated_idle_timeout();
            idle_limit_ = quic_timing::idle_limit(idle);
            // A third, not a half: while nobody drives an idle client's connection, what the
            // server sends is read only at the next timer, up to a keep-alive later, and
            // ngtcp2 counts the quiet from the read.
            if (idle > std::chrono::nanoseconds::zero()) {
                // With 30 s negotiated, a keep-alive is set to 10 s; zero means there is no idle
                // timeout and sets none.
                connection_->keep_alive(idle / 3);
            }
            co_return std::expected<void, std::string>{};
        }
        if (ended()) {
            co_return std::unexpected(failure_text("QUIC handshake failed"));
        }
        co_await wait_for_progress();
    }
}

std::vector<std::uint8_t> Ngtcp2Engine::negotiated_alpn() const {
    return connection_->negotiated_alpn();
}

// A second call while the loop runs does nothing. The scheduler is kept as a plain pointer that
// drive reads each round, so it must outlive the loop.
void Ngtcp2Engine::start(runtime::Scheduler& scheduler) {
    if (running_) {
        return;
    }
    running_ = true;
    scheduler_ = &scheduler;
    scheduler.spawn_background(drive(self()));
}

// Takes the shared pointer by value: the coroutine frame then owns a reference, and the engine
// cannot go before the loop ends.
runtime::Task<void> Ngtcp2Engine::drive(std::shared_ptr<Ngtcp2Engine> self) {
    for (;;) {
        // Read before the round, since handle_events clears both flags and may move heard_at_.
        // Together they tell a round with real activity from one that only served a timer.
        const bool asked = self->round_asked_ || self->credit_owed_;
        const runtime::Instant heard_before = self->heard_at_;
        const bool ended = self->handle_events();
        runtime::Instant until = self->next_event();
        // Stored before until is shortened below, so that it stands for the connection's own
        // timers alone; handle_events and liveness compare it with the clock.
        self->timers_due_ = until;
        const runtime::Instant now = runtime::Clock::now();
        if (asked || self->heard_at_ != heard_before) {
            self->active_at_ = now;
            self->quiet_told_ = false;
        }
        // The hook runs once per quiet spell, and activity arms it again. Until it is due, the
        // sleep is cut short to end when the spell does.
        if (self->quiet_hook_ && !self->quiet_told_ && !self->closing_) {
            if (now >= self->active_at_ + quic_timing::QUIET_SPELL) {
                self->quiet_told_ = true;
                self->quiet_hook_();
            } else {
                until = std::min(until, self->active_at_ + quic_timing::QUIET_SPELL);
            }
        }
        // The runtime is about to go: the confirmation is waited for during the first half
        // of what is left at most, and the close ends once it is out.
        const std::optional<runtime::Instant> winding_down = self->scheduler_->winding_down();
        // With 200 ms left, the shutdown is due 100 ms from now. A round 50 ms later would work
        // out 125 ms from the same start; the min keeps the earlier 100.
        if (winding_down && self->closing_ && !self->shut_down_started_ && now < *winding_down) {
            self->shut_down_at_ = std::min(self->shut_down_at_, now + (*winding_down - now) / 2);
        }
        if (self->closing_ && !self->shut_down_started_ &&
            (self->connection_->handshake_confirmed() || now >= self->shut_down_at_)) {
            self->start_shut_down(now);
        }
        // From here on, each turn only retries the flush, until the close is out, its time is up
        // or the network has failed.
        if (self->shut_down_started_) {
            if (self->driver_->flush()) {
                self->close_sent_ = true;
            }
            if (self->close_sent_ || now >= self->close_until_ ||
                self->driver_->network_failure()) {
                break;
            }
            until = std::min(runtime::Clock::now() + CLOSING_ROUND_FLOOR, self->close_until_);
        } else {
            if (ended) {
                break;  // ended by the server, its idle timeout or a failure
            }
            if (self->closing_) {
                until = std::min(until, self->shut_down_at_);
            }
        }
        // A timer already due still yields once, so that a run of due timers cannot keep other
        // tasks from their turn.
        if (until <= runtime::Clock::now()) {
            co_await runtime::yield_now();
        } else {
            co_await self->driver_->wait_for_network(until);
        }
    }
    // The last wake-up: with the loop gone, nobody else would notify these waiters. running_ is
    // cleared first so that they already see the loop as stopped.
    self->running_ = false;
    self->progress_.notify_all();
}

// One round; returns whether the connection has ended. Besides drive, wait_for_progress, liveness
// and silent_since call it directly, so it must not suspend.
bool Ngtcp2Engine::handle_events() {
    // Cleared at the start, so that a round asked for during this one, as receive_datagrams may
    // do, is still on record for the next.
    round_asked_ = false;
    credit_owed_ = false;
    ++rounds_;
    ++changes_;
    driven_at_ = runtime::Clock::now();
    if (!shut_down_started_ && !connection_->failure()) {
        ngtcp2_tstamp now = ngtcp2_now();
        receive_datagrams(now);
        // Streams the server opens are gathered by stream_opened_by_peer while datagrams are read
        // and refused here, once reading is done.
        for (const std::int64_t refused : std::exchange(refused_, {})) {
            connection_->shutdown_stream(refused, QUIC_ABORT_CODE);
        }
        // Each packet sent starts ngtcp2's pacing timer, which for a request's few hundred
        // bytes has passed before the pass ends: its second pass runs here, not in a round
        // of its own that would wake every waiting task.
        for (int pass = 0; pass < 2 && !connection_->failure(); ++pass) {
            if (connection_->expiry() <= now) {
                static_cast<void>(connection_->handle_expiry(now));
            }
            if (send_packets(now) == 0) {
                break;
            }
            now = ngtcp2_now();
        }
    }
    const bool has_ended = ended();
    const bool heard = driver_->input_taken();
    if (heard) {
        heard_at_ = runtime::Clock::now();
    }
    // Waiters are woken only when something they test may have changed. Acknowledgements, credit
    // and data all come as input, so a round that merely sent packets wakes nobody.
    if (has_ended || heard || closing_ || timers_due_ <= runtime::Clock::now() ||
        driver_->network_failure()) {
        progress_.notify_all();
    }
    return has_ended;
}

// The limit counts batches, not single datagrams: up to kReceivesPerRound times kBatch are read
// before the sends get their turn.
void Ngtcp2Engine::receive_datagrams(ngtcp2_tstamp now) {
    for (std::size_t batch = 0; batch < kReceivesPerRound; ++batch) {
        const std::size_t count = driver_->receive();
        for (std::size_t i = 0; i < count; ++i) {
            if (!connection_->read_datagram(driver_->received(i), now)) {
                return;  // the connection has ended; what follows is moot
            }
        }
        // A batch that is not full means the socket had no more for now.
        if (count < Ngtcp2Driver::kBatch) {
            return;
        }
    }
    ask_round();  // more may wait: the next round takes them after the sends
}

// Moves the cursor to the next stream with bytes to send and leaves it there, so the same stream
// comes back until the caller steps on or its bytes run out. Skipped streams lose their queued
// mark, or queue_for_send would never list them again. Ids may have been erased since they were
// queued, hence the null checks.
Ngtcp2Engine::StreamState* Ngtcp2Engine::next_sending(std::vector<std::int64_t>& pending,
                                                      std::size_t& cursor) {
    for (; cursor < pending.size(); ++cursor) {
        StreamState* stream = find(pending[cursor]);
        if (stream != nullptr && stream->unsent() > 0 && !stream->send_shut) {
            return stream;
        }
        if (stream != nullptr) {
            stream->queued_for_send = false;
        }
    }
    return nullptr;
}

// Fills datagrams until the socket is full, nothing is due or a write fails, and returns how many
// were committed. One datagram may carry pieces of several streams.
std::size_t Ngtcp2Engine::send_packets(ngtcp2_tstamp now) {
    // Both lists keep their storage from round to round.
    std::vector<std::int64_t>& pending = sending_spare_;
    std::vector<std::int64_t>& blocked = blocked_spare_;
    // After the swap the loop walks a list of its own, while sending_ starts empty and collects
    // what is left for the next call.
    pending.swap(sending_);
    sending_.clear();
    blocked.clear();
    std::size_t cursor = 0;
    std::size_t packets = 0;
    bool failed = false;
    while (!failed) {
        const auto out = driver_->send_buffer();
        if (!out) {
            break;  // the socket is full: the rest waits for room
        }
        std::size_t length = 0;
        for (;;) {
            StreamState* stream = next_sending(pending, cursor);
            std::array<ngtcp2_vec, kVectors> vectors{};
            std::size_t used = 0;
            if (stream != nullptr) {
                used =
                    unsent_vectors(stream->queue, stream->queue_start, stream->sent, vectors).used;
            }
            // Once no stream has bytes left, id -1 with no data still lets ngtcp2 write what it
            // owes itself, such as acknowledgements, and finish the open datagram.
            const auto wrote = connection_->write_stream_vector(
                *out, stream != nullptr ? stream->id : -1, std::span(vectors.data(), used),
                stream != nullptr, now);
            if (!wrote) {
                failed = true;
                break;
            }
            if (stream != nullptr) {
                stream->sent += wrote->taken;
            }
            switch (wrote->state) {
                // The datagram still has room. A stream that gave some bytes keeps the cursor;
                // next_sending steps past it when it has none left.
                case StreamWriteState::More:
                    if (stream != nullptr && wrote->taken == 0) {
                        ++cursor;  // packed nothing of it: the others' turn
                    }
                    continue;
                // The stream keeps its queued mark, because it goes back into sending_ through
                // blocked below.
                case StreamWriteState::Blocked:
                    blocked.push_back(stream->id);
                    ++cursor;
                    continue;
                // The stream takes no more bytes, so it leaves the list; write_all fails from now
                // on.
                case StreamWriteState::Shut:
                    stream->send_shut = true;
                    stream->queued_for_send = false;
                    ++cursor;
                    continue;
                case StreamWriteState::Packet:
                    length = wrote->datagram_length;
                    break;
            }
            // Leaves the loop that fills one datagram. The break inside the switch ends only the
            // switch.
            break;
        }
        if (length == 0) {
            break;  // nothing more is due, or congestion holds it back
        }
        driver_->commit_send(length);
        ++packets;
    }
    driver_->flush();
    connection_->sent(now);
    // Streams still holding bytes go first next time; those flow control held back after.
    for (; cursor < pending.size(); ++cursor) {
        if (StreamState* stream = find(pending[cursor]);
            stream != nullptr && stream->queued_for_send) {
            sending_.push_back(pending[cursor]);
        }
    }
    sending_.insert(sending_.end(), blocked.begin(), blocked.end());
    pending.clear();
    return packets;
}

// The mark keeps an id in the list at most once, although write_all calls this for each chunk.
void Ngtcp2Engine::queue_for_send(StreamState& stream) {
    if (!stream.queued_for_send) {
        stream.queued_for_send = true;
        sending_.push_back(stream.id);
    }
}

bool Ngtcp2Engine::ended() const {
    return connection_->failure().has_value() || local_close_.has_value() ||
           driver_->network_failure().has_value();
}

// Measured from the last round, not the last datagram: it asks whether the connection went without
// being driven for the whole idle limit. A limit of zero never passes.
bool Ngtcp2Engine::idle_timeout_passed(runtime::Instant now) const {
    return idle_limit_ > std::chrono::nanoseconds::zero() && now - driven_at_ >= idle_limit_;
}

void Ngtcp2Engine::after_call(bool progressed) {
    if (progressed) {
        ask_round();
    }
}

// With a task waiting, the returned credit goes out at once, as that task may depend on it.
// Otherwise it is only noted and travels with the next round, which saves a wake for each small
// read.
void Ngtcp2Engine::after_read(bool consumed) {
    if (!consumed) {
        return;
    }
    if (waiting_ > 0) {
        ask_round();
    } else {
        credit_owed_ = true;
    }
}

// Many requests before the next round collapse into one wake. Without a running loop nothing is
// noted, since wait_for_progress then drives the connection itself.
void Ngtcp2Engine::ask_round() {
    if (running_ && !round_asked_) {
        round_asked_ = true;
        driver_->wake();
    }
}

// May return without the change a caller hopes for, so callers test their condition again in a
// loop.
runtime::Task<void> Ngtcp2Engine::wait_for_progress() {
    if (running_) {
        // Credit still owed must go out before this task sleeps: a server that has used up its
        // credit would send nothing, and nothing would wake the reader.
        if (credit_owed_) {
            ask_round();
        }
        const Waiting counted(waiting_);
        co_await progress_.notified();
        co_return;
    }
    // Nobody else drives the connection yet (the handshake): drive it here.
    handle_events();
    const runtime::Instant until = next_event();
    if (until <= runtime::Clock::now()) {
        co_await runtime::yield_now();
    } else {
        co_await driver_->wait_for_network(until);
    }
    // The second round takes in what ended the wait, so the caller finds the result in place when
    // it looks again.
    handle_events();
}

// After the end or the start of the shutdown ngtcp2's timers no longer matter; drive then sets its
// own bound.
runtime::Instant Ngtcp2Engine::next_event() const {
    if (ended() || shut_down_started_) {
        return runtime::Instant::max();
    }
    return instant_of(connection_->expiry(), ngtcp2_now());
}

// A close made here wins over anything ngtcp2 reports. Next comes the server's close, known by the
// draining state, and last a failure on this side. Nothing is returned while the connection
// stands.
std::optional<QuicCloseInfo> Ngtcp2Engine::close_info() const {
    if (local_close_) {
        return local_close_;
    }
    if (!connection_->failure()) {
        return std::nullopt;
    }
    if (connection_->draining()) {
        const ngtcp2_ccerr& error = connection_->peer_close();
        return QuicCloseInfo{
            .error_code = error.error_code,
            .reason = std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen),
            .local = false,
            .transport = error.type != NGTCP2_CCERR_TYPE_APPLICATION,
        };
    }
    // Ended on this side: a TLS alert travels as the transport error 0x100 plus the alert.
    if (const auto alert = connection_->sent_alert()) {
        // Alert 40, handshake_failure, is reported as 0x100 + 0x28 = 0x128.
        return QuicCloseInfo{
            .error_code = 0x100U + *alert, .reason = {}, .local = true, .transport = true};
    }
    return QuicCloseInfo{.reason = *connection_->failure(), .local = true, .transport = true};
}

// Once a look finds the connection dead, ended_ makes later looks answer without touching the
// socket or the clock.
ConnectionLiveness Ngtcp2Engine::liveness() {
    if (closing_ || ended_) {
        return ConnectionLiveness::Ended;
    }
    // One clock read for both looks: every request makes this one.
    const runtime::Instant now = runtime::Clock::now();
    if (idle_timeout_passed(now)) {
        ended_ = true;
        return ConnectionLiveness::Ended;
    }
    // Datagrams that waited while nothing drove the connection came before the request
    // that looks: they are no sign that the server still answers it.
    const runtime::Instant heard_before = heard_at_;
    // The whole || expression is the condition. A full round runs only when input may be waiting
    // or a timer has passed; otherwise the recorded state is enough.
    const bool closed = driver_->input_may_wait() || timers_due_ <= now ? handle_events() : ended();
    heard_at_ = heard_before;
    if (closed || !running_) {
        ended_ = true;
        return ConnectionLiveness::Ended;
    }
    return driver_->input_needs_turn() ? ConnectionLiveness::Unsettled : ConnectionLiveness::Live;
}

// Looks for the most direct cause first: the socket's error, then the connection's own failure,
// then the recorded close. The caller's text is used only when none of these is known.
std::string Ngtcp2Engine::failure_text(std::string_view what) const {
    if (const auto failure = driver_->network_failure()) {
        return failure->message();
    }
    if (const auto& failure = connection_->failure()) {
        return *failure;
    }
    if (const auto info = close_info()) {
        return std::format("connection closed {} with {} error code {}{}{}",
                           info->local ? "locally" : "by peer",
                           info->transport ? "transport" : "application", info->error_code,
                           info->reason.empty() ? "" : ": ", info->reason);
    }
    return std::string(what);
}

runtime::Task<std::expected<QuicStream, std::string>> Ngtcp2Engine::open_stream() {
    for (;;) {
        if (closing_) {
            co_return std::unexpected(std::string("connection closed by the client"));
        }
        if (ended()) {
            co_return std::unexpected(failure_text("opening a QUIC stream failed"));
        }
        auto opened = connection_->open_bidi_stream();
        if (opened) {
            auto state = std::make_shared<StreamState>();
            state->id = *opened;
            // The map and the handle share the state: the connection's callbacks find it by id,
            // the handle reaches it directly.
            streams_.emplace(*opened, state);
            co_return QuicStream(std::make_unique<Ngtcp2Stream>(self(), std::move(state)));
        }
        // The server's stream limit is reached: its MAX_STREAMS comes in a round.
        co_await wait_for_progress();
    }
}

// Starts the close once; later calls return at once. Open streams and tasks see closing_ and fail
// by themselves.
void Ngtcp2Engine::close() {
    if (closing_) {
        return;
    }
    closing_ = true;
    const runtime::Instant now = runtime::Clock::now();
    // A completed but unconfirmed handshake gets up to CONFIRMATION_BOUND for its confirmation,
    // which drive watches for. In the other cases the shutdown starts right here, as without a
    // loop nobody would start it later.
    if (running_ && handshake_done_ && !connection_->handshake_confirmed()) {
        shut_down_at_ = runtime::saturating_deadline(now, quic_timing::CONFIRMATION_BOUND);
    } else {
        shut_down_at_ = now;
    }
    if (!running_ || now >= shut_down_at_) {
        start_shut_down(now);
    }
    if (running_) {
        driver_->wake();
    }
    progress_.notify_all();
}

bool Ngtcp2Engine::silent_since(runtime::Instant since) {
    // Datagrams still waiting are read first; otherwise an answer nobody has taken in yet would
    // count as silence.
    if (heard_at_ < since && !closing_ && !ended_ && driver_->input_may_wait()) {
        handle_events();
    }
    return heard_at_ < since;
}

// The loop is started before the close, so that something keeps flushing if the socket does not
// take the close packet at once.
void Ngtcp2Engine::abandon_handshake(runtime::Scheduler& scheduler) {
    if (!running_) {
        start(scheduler);
    }
    close();
}

void Ngtcp2Engine::start_shut_down(runtime::Instant now) {
    shut_down_started_ = true;
    close_until_ = runtime::saturating_deadline(now, quic_timing::CLOSE_BOUND);
    ++changes_;
    // Taken before the close is written. A connection that had already failed keeps its own
    // reason, and close_info reports that one rather than this close.
    const bool already_ended = connection_->failure().has_value();
    if (const auto out = driver_->send_buffer()) {
        const auto written =
            connection_->write_close(*out, QUIC_CLOSE_CODE, QUIC_CLOSE_REASON, ngtcp2_now());
        if (written) {
            driver_->commit_send(*written);
        }
    }
    // False when the socket did not take everything; drive then retries until close_until_.
    close_sent_ = driver_->flush();
    if (!already_ended) {
        local_close_ = QuicCloseInfo{
            .error_code = QUIC_CLOSE_CODE, .reason = QUIC_CLOSE_REASON, .local = true};
    }
}

// The map entry goes only when the handle is gone and the stream is over. If this call comes
// first, stream_closed erases the entry later; if the stream has closed already, it is erased
// here.
void Ngtcp2Engine::release_stream(StreamState& stream) {
    stream.released = true;
    // Bytes nobody will read give the server back its credit for the connection.
    if (const std::size_t unread = stream.inbox_size(); unread > 0 && !ended()) {
        connection_->consumed(stream.id, unread);
    }
    stream.inbox.clear();
    stream.inbox_read = 0;
    if (!stream.closed && !ended() && !shut_down_started_) {
        connection_->shutdown_stream(stream.id, 0);
        ask_round();
    }
    // On an ended connection no later stream_closed can be counted on, so the entry goes now.
    if (stream.closed || ended()) {
        streams_.erase(stream.id);
    }
}

void Ngtcp2Engine::stream_opened_by_peer(std::int64_t stream_id) {
    refused_.push_back(stream_id);
}

// Writers fail from here on, but unread inbox bytes stay available to a handle that still exists.
void Ngtcp2Engine::stream_closed(std::int64_t stream_id, std::optional<std::uint64_t> code) {
    const auto found = streams_.find(stream_id);
    if (found == streams_.end()) {
        return;
    }
    StreamState& stream = *found->second;
    stream.closed = true;
    stream.close_code = code;
    stream.send_shut = true;
    if (stream.released) {
        streams_.erase(found);
    }
}

void Ngtcp2Engine::stream_reset_by_peer(std::int64_t stream_id, std::uint64_t code) {
    if (StreamState* stream = find(stream_id)) {
        stream->reset_by_peer = code;
    }
}

// ngtcp2 sends from these chunks without copying them and may have to resend, so a chunk is freed
// only when acknowledged to its end. With chunks of 65536 and 1000 bytes, an acknowledged total of
// 65536 frees the first and moves queue_start to 65536; the second waits for 66536.
void Ngtcp2Engine::stream_data_acked(std::int64_t stream_id, std::uint64_t length) {
    StreamState* stream = find(stream_id);
    if (stream == nullptr) {
        return;
    }
    stream->acked += length;
    while (!stream->queue.empty() &&
           stream->queue_start + stream->queue.front().size() <= stream->acked) {
        stream->queue_start += stream->queue.front().size();
        stream->queue.pop_front();
    }
}

// Completes when the last byte is queued, not when it is sent or acknowledged. The caller's bytes
// must stay valid until then. After an error, bytes_taken still counts what was queued before it.
runtime::Task<std::expected<void, std::string>> Ngtcp2Stream::write_all(
    std::span<const std::uint8_t> bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        Ngtcp2Engine::StreamState& stream = *state_;
        // Tested again for each chunk, because the stream or the connection may have ended during
        // the wait below.
        if (stream.send_shut || stream.closed) {
            const std::optional<std::uint64_t> code =
                stream.close_code ? stream.close_code : stream.reset_by_peer;
            co_return std::unexpected(
                std::format("stream stopped by peer with code {}", code.value_or(0)));
        }
        if (engine_->closing_ || engine_->ended()) {
            co_return std::unexpected(engine_->failure_text("QUIC stream write failed"));
        }
        // Sent bytes count as held until they are acknowledged, so a full queue gets room only
        // through the peer's acknowledgements. With 10 bytes of room left, the next chunk is cut
        // to 10.
        const std::uint64_t held = stream.written - stream.acked;
        if (held < Ngtcp2Engine::kSendQueueLimit) {
            const std::size_t length = std::min<std::size_t>(
                {bytes.size() - offset, kChunk, Ngtcp2Engine::kSendQueueLimit - held});
            const auto part = bytes.subspan(offset, length);
            stream.queue.emplace_back(part.begin(), part.end());
            stream.written += length;
            offset += length;
            engine_->queue_for_send(stream);
            engine_->after_call(true);
            continue;
        }
        co_await engine_->wait_for_progress();
    }
    co_return std::expected<void, std::string>{};
}

// The order decides what the reader is told: a reset wins over a clean finish, and both win over
// the state of the connection. A finish is an error here because the callers ask only when no
// readable bytes are left.
std::optional<std::string> Ngtcp2Stream::read_failure() const {
    const Ngtcp2Engine::StreamState& stream = *state_;
    if (stream.reset_by_peer) {
        return std::format("stream reset by peer with code {}", *stream.reset_by_peer);
    }
    if (stream.finished_by_peer) {
        return std::string("early eof");
    }
    if (engine_->ended()) {
        return engine_->failure_text("QUIC stream read failed");
    }
    if (engine_->closing_) {
        return std::string("connection closed by the client");
    }
    return std::nullopt;
}

// Gives a byte count, an error, or nothing when no bytes have come yet. An empty buffer gets 0
// while bytes are ready.
std::optional<std::expected<std::size_t, std::string>> Ngtcp2Stream::try_read(
    std::span<std::uint8_t> into) {
    Ngtcp2Engine::StreamState& stream = *state_;
    const std::size_t ready = stream.inbox_size();
    // The bytes that came before a reset are not the peer's last word: the reset is.
    if (ready > 0 && !stream.reset_by_peer) {
        const std::size_t length = std::min(ready, into.size());
        std::copy_n(stream.inbox.data() + stream.inbox_read, length, into.data());
        stream.inbox_read += length;
        // Read bytes are dropped in bulk, so small reads do not move the remainder each time. With
        // 100 KiB in the inbox and 64 KiB of it read, the last 36 KiB move to the front and
        // inbox_read returns to 0.
        if (stream.inbox_read == stream.inbox.size()) {
            stream.inbox.clear();
            stream.inbox_read = 0;
        } else if (stream.inbox_read >= kInboxSlack) {
            stream.inbox.erase(
                stream.inbox.begin(),
                stream.inbox.begin() + static_cast<std::ptrdiff_t>(stream.inbox_read));
            stream.inbox_read = 0;
        }
        // Reading gives the server its credit back; a closed stream needs none.
        if (!stream.closed && length > 0) {
            engine_->connection_->consumed(stream.id, length);
        }
        engine_->after_read(length > 0);
        return length;
    }
    if (auto failure = read_failure()) {
        return std::unexpected(std::move(*failure));
    }
    return std::nullopt;
}

// Copies without advancing inbox_read or returning credit, so try_read delivers the same bytes
// again. Its empty result differs from try_read's: here it means the stream has failed or
// finished, and 0 means nothing yet.
std::optional<std::size_t> Ngtcp2Stream::peek_ready(std::span<std::uint8_t> into) {
    const Ngtcp2Engine::StreamState& stream = *state_;
    const std::size_t ready = stream.inbox_size();
    if (ready > 0 && !stream.reset_by_peer) {
        const std::size_t length = std::min(ready, into.size());
        std::copy_n(stream.inbox.data() + stream.inbox_read, length, into.data());
        return length;
    }
    if (read_failure()) {
        return std::nullopt;
    }
    return 0;
}

// Ends only the sending half; what the server sends can still be read. Queued bytes not yet sent
// stay unsent, since next_sending passes over a stream with send_shut set. The round asked for at
// the end carries the reset out.
void Ngtcp2Stream::reset(std::uint64_t code) {
    Ngtcp2Engine::StreamState& stream = *state_;
    if (!stream.closed && !engine_->ended()) {
        engine_->connection_->shutdown_stream_write(stream.id, code);
    }
    stream.send_shut = true;
    engine_->after_call(true);
}

}  // namespace quorvelin::core
