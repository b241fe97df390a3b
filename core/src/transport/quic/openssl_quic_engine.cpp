#include "quorvelin/core/transport/quic/openssl_quic_engine.hpp"

#include <openssl/err.h>
#include <openssl/quic.h>
#include <openssl/x509.h>

#include <format>

#include "quorvelin/core/transport/quic/bio_address.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::core {
namespace {

using quic_timing::CLOSE_BOUND;
// Until the server confirms the handshake, OpenSSL sends a close only in handshake
// packets: a close asked for before the confirmation waits for it.
using quic_timing::CONFIRMATION_BOUND;
using quic_timing::QUIET_SPELL;

// While closing, OpenSSL reports timers it no longer runs as due at once; what is left
// (the peer's datagrams, the end of the closing period) is waited for at least this long
// per round instead of in a busy loop.
constexpr auto CLOSING_ROUND_FLOOR = std::chrono::milliseconds(1);

// The frame by which the server confirms the handshake.
constexpr unsigned char HANDSHAKE_DONE_FRAME = 0x1e;

using BioAddrPtr = std::unique_ptr<BIO_ADDR, OpensslDeleter<BIO_ADDR_free>>;

std::expected<BioAddrPtr, std::string> new_bio_addr(const runtime::SocketAddress& address) {
    BioAddrPtr result(BIO_ADDR_new());
    if (!result) {
        return std::unexpected(take_openssl_error("BIO_ADDR_new"));
    }
    if (!to_bio_addr(address, *result)) {
        return std::unexpected(take_openssl_error("BIO_ADDR_rawmake"));
    }
    return result;
}

// Counts a task among the connection's waiters for as long as it waits, however the wait
// ends (a deadline destroys it suspended).
class Waiting {
  public:
    explicit Waiting(std::size_t& count) noexcept : count_(count) { ++count_; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { --count_; }

  private:
    std::size_t& count_;
};

bool stream_count_limited() {
    const unsigned long code = ERR_peek_last_error();
    return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_STREAM_COUNT_LIMITED;
}

}  // namespace

OpensslQuicEngine::OpensslQuicEngine(SslPtr connection,
                                     std::unique_ptr<QuicNetworkDriver> driver) noexcept
    : driver_(std::move(driver)), connection_(std::move(connection)) {}

OpensslQuicEngine::~OpensslQuicEngine() {
    // Whatever failed inside OpenSSL was reported where it happened.
    clear_openssl_errors();
}

std::expected<std::shared_ptr<OpensslQuicEngine>, std::string> OpensslQuicEngine::create(
    SslPtr connection, std::unique_ptr<QuicNetworkDriver> driver,
    const runtime::SocketAddress& peer) {
    SSL* ssl = connection.get();
    // Explicit event handling: reads and writes only move bytes between the streams and
    // OpenSSL's buffers, and the network is handled in one round per wake-up
    // (handle_events) that serves every waiting task, instead of in each call.
    if (SSL_set_blocking_mode(ssl, 0) != 1 ||
        SSL_set_event_handling_mode(ssl, SSL_VALUE_EVENT_HANDLING_MODE_EXPLICIT) != 1 ||
        SSL_set_default_stream_mode(ssl, SSL_DEFAULT_STREAM_MODE_NONE) != 1 ||
        SSL_set_incoming_stream_policy(ssl, SSL_INCOMING_STREAM_POLICY_REJECT, QUIC_ABORT_CODE) !=
            1) {
        return std::unexpected(take_openssl_error("QUIC connection setup"));
    }
    auto address = new_bio_addr(peer);
    if (!address) {
        return std::unexpected(std::move(address.error()));
    }
    if (SSL_set1_initial_peer_addr(ssl, address->get()) != 1) {
        return std::unexpected(take_openssl_error("SSL_set1_initial_peer_addr"));
    }
    if (auto attached = driver->attach(*ssl); !attached) {
        return std::unexpected(std::move(attached.error()));
    }
    SSL_set_connect_state(ssl);
    std::shared_ptr<OpensslQuicEngine> engine(
        new OpensslQuicEngine(std::move(connection), std::move(driver)));
    // The engine owns the connection, so the callback never outlives its argument.
    SSL_set_msg_callback(ssl, &OpensslQuicEngine::observe_message);
    SSL_set_msg_callback_arg(ssl, engine.get());
    return engine;
}

void OpensslQuicEngine::observe_message(int write_p, int /*version*/, int content_type,
                                        const void* buf, std::size_t len, SSL* /*ssl*/, void* arg) {
    if (write_p == 0 && content_type == SSL3_RT_QUIC_FRAME_FULL && len > 0 &&
        *static_cast<const unsigned char*>(buf) == HANDSHAKE_DONE_FRAME) {
        static_cast<OpensslQuicEngine*>(arg)->handshake_confirmed_ = true;
    }
}

runtime::Task<std::expected<void, std::string>> OpensslQuicEngine::handshake() {
    for (;;) {
        clear_openssl_errors();
        const int result = SSL_connect(connection_.get());
        const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(connection_.get(), result);
        after_call(result == 1);
        if (result == 1) {
            handshake_done_ = true;
            note_idle_timeout();
            co_return std::expected<void, std::string>{};
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            std::string text = failure_text("QUIC handshake failed");
            // A refused server certificate shows only as the alert this side sent: say why.
            if (const long verified = SSL_get_verify_result(connection_.get());
                verified != X509_V_OK) {
                text += std::format(" (certificate verify failed: {})",
                                    X509_verify_cert_error_string(verified));
            }
            co_return std::unexpected(std::move(text));
        }
        co_await wait_for_progress();
    }
}

std::vector<std::uint8_t> OpensslQuicEngine::negotiated_alpn() const {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(connection_.get(), &data, &length);
    if (data == nullptr) {
        return {};
    }
    return std::vector<std::uint8_t>(data, data + length);
}

void OpensslQuicEngine::start(runtime::Scheduler& scheduler) {
    if (running_) {
        return;
    }
    running_ = true;
    scheduler_ = &scheduler;
    scheduler.spawn_background(drive(self()));
}

runtime::Task<void> OpensslQuicEngine::drive(std::shared_ptr<OpensslQuicEngine> self) {
    for (;;) {
        // A task's call progressed since the last round, or the round takes in datagrams.
        const bool asked = self->round_asked_ || self->credit_owed_;
        const runtime::Instant heard_before = self->heard_at_;
        const bool ended = self->handle_events();
        runtime::Instant until = self->next_event();
        self->timers_due_ = until;
        const runtime::Instant now = runtime::Clock::now();
        if (asked || self->heard_at_ != heard_before) {
            self->active_at_ = now;
            self->quiet_told_ = false;
        }
        if (self->quiet_hook_ && !self->quiet_told_ && !self->closing_) {
            if (now >= self->active_at_ + QUIET_SPELL) {
                self->quiet_told_ = true;
                self->quiet_hook_();
            } else {
                until = std::min(until, self->active_at_ + QUIET_SPELL);
            }
        }
        // The runtime is about to go (its client was freed): the confirmation is waited for
        // during the first half of what is left at most, and the close ends once it is out.
        const std::optional<runtime::Instant> winding_down = self->scheduler_->winding_down();
        if (winding_down && self->closing_ && !self->shut_down_started_ && now < *winding_down) {
            self->shut_down_at_ = std::min(self->shut_down_at_, now + (*winding_down - now) / 2);
        }
        if (self->closing_ && !self->shut_down_started_ &&
            (self->handshake_confirmed_ || now >= self->shut_down_at_)) {
            self->start_shut_down(now);
        }
        if (self->shut_down_started_) {
            if (self->shut_down() != 0 || now >= self->close_until_ || winding_down) {
                break;
            }
            until = std::min(std::max(until, runtime::Clock::now() + CLOSING_ROUND_FLOOR),
                             self->close_until_);
        } else {
            if (ended) {
                break;  // ended by the server or by OpenSSL: nothing more to handle
            }
            if (self->closing_) {
                until = std::min(until, self->shut_down_at_);
            }
        }
        if (until <= runtime::Clock::now()) {
            co_await runtime::yield_now();
        } else {
            co_await self->driver_->wait_for_network(until);
        }
    }
    self->running_ = false;
    self->progress_.notify_all();
}

void OpensslQuicEngine::note_idle_timeout() {
    std::uint64_t idle_ms = 0;
    if (SSL_get_feature_negotiated_uint(connection_.get(), SSL_VALUE_QUIC_IDLE_TIMEOUT, &idle_ms) !=
        1) {
        clear_openssl_errors();
        return;
    }
    idle_limit_ = quic_timing::idle_limit(std::chrono::milliseconds(
        std::min<std::uint64_t>(idle_ms, std::chrono::milliseconds::max().count())));
}

bool OpensslQuicEngine::idle_timeout_passed() const {
    return idle_limit_ > std::chrono::nanoseconds::zero() &&
           runtime::Clock::now() - driven_at_ >= idle_limit_;
}

bool OpensslQuicEngine::handle_events() {
    round_asked_ = false;  // this round serves every call before it
    credit_owed_ = false;
    ++rounds_;
    ++changes_;
    driven_at_ = runtime::Clock::now();
    SSL_handle_events(connection_.get());
    driver_->flush_outgoing();
    const bool ended = ended_by_round();  // and the round's errors are cleared with its own
    const bool heard = driver_->input_taken();
    if (heard) {
        heard_at_ = runtime::Clock::now();
    }
    // A round that only sent what the calls before it queued changed nothing a waiting
    // task looks at (received bytes, credit, stream states, the connection's end): the
    // request's reader, waiting since its write, would only look and wait again.
    if (ended || heard || closing_ || timers_due_ <= runtime::Clock::now() ||
        driver_->network_failure()) {
        progress_.notify_all();
    }
    return ended;
}

bool OpensslQuicEngine::ended_by_round() const {
    SSL_CONN_CLOSE_INFO info{};
    const bool ended = SSL_get_conn_close_info(connection_.get(), &info, sizeof info) == 1;
    clear_openssl_errors();
    return ended;
}

void OpensslQuicEngine::after_call(bool progressed) {
    if (progressed) {
        ask_round();
    }
}

void OpensslQuicEngine::after_read(bool consumed) {
    // A response read to its end is usually followed by the next request's write, whose
    // round grants the credit too: a round of its own would only repeat the work.
    if (!consumed) {
        return;
    }
    if (waiting_ > 0) {
        ask_round();
    } else {
        credit_owed_ = true;
    }
}

void OpensslQuicEngine::ask_round() {
    // One wake per round: the calls of a request (and of every other task) until the
    // background task runs share it.
    if (running_ && !round_asked_) {
        round_asked_ = true;
        driver_->wake();
    }
}

runtime::Task<void> OpensslQuicEngine::wait_for_progress() {
    if (running_) {
        if (credit_owed_) {
            ask_round();  // the bytes waited for may need the credit to leave the server
        }
        const Waiting counted(waiting_);
        co_await progress_.notified();
        co_return;
    }
    // Nobody else drives the connection yet (the handshake): drive it here. The call
    // before queued its datagrams; only a round of events sends them.
    handle_events();
    const runtime::Instant until = next_event();
    if (until <= runtime::Clock::now()) {
        co_await runtime::yield_now();
    } else {
        co_await driver_->wait_for_network(until);
    }
    handle_events();
}

runtime::Instant OpensslQuicEngine::next_event() const {
    timeval left{};
    int infinite = 0;
    if (SSL_get_event_timeout(connection_.get(), &left, &infinite) != 1) {
        clear_openssl_errors();
        return runtime::Clock::now();
    }
    if (infinite != 0) {
        return runtime::Instant::max();
    }
    return runtime::saturating_deadline(
        runtime::Clock::now(),
        std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec));
}

std::optional<QuicCloseInfo> OpensslQuicEngine::close_info() const {
    SSL_CONN_CLOSE_INFO info{};
    if (SSL_get_conn_close_info(connection_.get(), &info, sizeof info) != 1) {
        clear_openssl_errors();
        return std::nullopt;
    }
    return QuicCloseInfo{
        .error_code = info.error_code,
        .reason = info.reason != nullptr ? std::string(info.reason, info.reason_len) : "",
        .local = (info.flags & SSL_CONN_CLOSE_FLAG_LOCAL) != 0,
        .transport = (info.flags & SSL_CONN_CLOSE_FLAG_TRANSPORT) != 0,
    };
}

ConnectionLiveness OpensslQuicEngine::liveness() {
    if (closing_ || ended_) {
        return ConnectionLiveness::Ended;
    }
    if (idle_timeout_passed()) {
        ended_ = true;
        return ConnectionLiveness::Ended;
    }
    // Datagrams that waited while nothing drove the connection came before the request
    // that looks: they are no sign that the server still answers it.
    const runtime::Instant heard_before = heard_at_;
    // A round of its own only when datagrams may wait or a timer (the idle timeout) is
    // due. The end itself is asked of OpenSSL every time: an earlier look, read or round
    // (also one of another task) may have taken it in, and the background task that
    // stops on it need not have run since.
    const bool closed = driver_->input_may_wait() || timers_due_ <= runtime::Clock::now()
                            ? handle_events()
                            : ended_by_round();
    heard_at_ = heard_before;
    if (closed || !running_) {
        ended_ = true;
        return ConnectionLiveness::Ended;
    }
    return driver_->input_needs_turn() ? ConnectionLiveness::Unsettled : ConnectionLiveness::Live;
}

std::string OpensslQuicEngine::failure_text(std::string_view what) const {
    if (const auto failure = driver_->network_failure()) {
        clear_openssl_errors();
        return failure->message();
    }
    if (const auto info = close_info()) {
        clear_openssl_errors();
        return std::format("connection closed {} with {} error code {}{}{}",
                           info->local ? "locally" : "by peer",
                           info->transport ? "transport" : "application", info->error_code,
                           info->reason.empty() ? "" : ": ", info->reason);
    }
    return take_openssl_error(what);
}

runtime::Task<std::expected<QuicStream, std::string>> OpensslQuicEngine::open_stream() {
    for (;;) {
        if (closing_) {
            co_return std::unexpected(std::string("connection closed by the client"));
        }
        clear_openssl_errors();
        SslPtr stream(SSL_new_stream(connection_.get(), SSL_STREAM_FLAG_NO_BLOCK));
        const bool limited = !stream && stream_count_limited();
        after_call(stream != nullptr);
        if (stream) {
            SSL_set_mode(stream.get(),
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            co_return QuicStream(std::make_unique<OpensslQuicStream>(self(), std::move(stream)));
        }
        if (!limited) {
            co_return std::unexpected(failure_text("opening a QUIC stream failed"));
        }
        clear_openssl_errors();
        co_await wait_for_progress();
    }
}

void OpensslQuicEngine::close() {
    if (closing_) {
        return;
    }
    closing_ = true;
    const runtime::Instant now = runtime::Clock::now();
    if (running_ && handshake_done_ && !handshake_confirmed_) {
        shut_down_at_ = runtime::saturating_deadline(now, CONFIRMATION_BOUND);
    }
    if (!running_ || now >= shut_down_at_) {
        start_shut_down(now);
    }
    if (running_) {
        driver_->wake();  // the background task sends it
    }
    // Tasks waiting on the connection find it closed.
    progress_.notify_all();
}

bool OpensslQuicEngine::silent_since(runtime::Instant since) {
    if (heard_at_ < since && !closing_ && !ended_ && driver_->input_may_wait()) {
        handle_events();
    }
    return heard_at_ < since;
}

void OpensslQuicEngine::abandon_handshake(runtime::Scheduler& scheduler) {
    if (!running_) {
        start(scheduler);
    }
    close();
}

void OpensslQuicEngine::start_shut_down(runtime::Instant now) {
    shut_down_started_ = true;
    close_until_ = runtime::saturating_deadline(now, CLOSE_BOUND);
    // A closing OpenSSL connection sends at most three times the bytes it has received
    // since it began closing; only a close sent before anything arrived is exempt. A round
    // of events reads the network before it sends, so a small datagram that arrived just
    // before (an acknowledgement, say) would hold the first close back until the server
    // sent more, which it need not do. The first close therefore goes out with the read
    // side detached; what waits is read in the next round.
    SSL* ssl = connection_.get();
    BIO* reading = SSL_get_rbio(ssl);
    if (reading == nullptr || BIO_up_ref(reading) != 1) {
        shut_down();
        return;
    }
    SSL_set0_rbio(ssl, nullptr);
    shut_down();
    SSL_set0_rbio(ssl, reading);  // hands our reference back
}

int OpensslQuicEngine::shut_down() {
    const SSL_SHUTDOWN_EX_ARGS args{QUIC_CLOSE_CODE, QUIC_CLOSE_REASON};
    ++changes_;
    const int shut =
        SSL_shutdown_ex(connection_.get(), SSL_SHUTDOWN_FLAG_NO_STREAM_FLUSH, &args, sizeof args);
    if (shut == 0) {
        SSL_handle_events(connection_.get());  // the close goes out in a round of events
    }
    clear_openssl_errors();
    driver_->flush_outgoing();
    return shut;
}

OpensslQuicStream::~OpensslQuicStream() {
    stream_.reset();
    clear_openssl_errors();
    // The reset and stop-sending that freeing queued should leave soon.
    engine_->after_call(true);
}

std::uint64_t OpensslQuicStream::id() const {
    return SSL_get_stream_id(stream_.get());
}

void OpensslQuicStream::reset(std::uint64_t code) {
    const SSL_STREAM_RESET_ARGS args{code};
    [[maybe_unused]] const int reset = SSL_stream_reset(stream_.get(), &args, sizeof args);
    clear_openssl_errors();
    engine_->after_call(true);
}

bool OpensslQuicStream::ended_by_peer() const {
    const int read = SSL_get_stream_read_state(stream_.get());
    const int write = SSL_get_stream_write_state(stream_.get());
    // Only a lane that is not written after its abort is asked, so a reset of this side is
    // OpenSSL's answer to the peer's STOP_SENDING.
    return read == SSL_STREAM_STATE_RESET_REMOTE || read == SSL_STREAM_STATE_FINISHED ||
           write == SSL_STREAM_STATE_RESET_REMOTE || write == SSL_STREAM_STATE_RESET_LOCAL;
}

namespace {

// Writes up to this size go to OpenSSL whole, without asking for the stream's free room.
constexpr std::size_t kUnlookedWrite = 16 * 1024;

}  // namespace

runtime::Task<std::expected<void, std::string>> OpensslQuicStream::write_all(
    std::span<const std::uint8_t> bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // OpenSSL grows a full send buffer by a write's shortfall, reallocating and copying
        // all it holds: offered no more than it has room for, the buffer keeps its size.
        // Small writes skip the look (it costs a locked call), as a frame has few of them.
        std::size_t length = bytes.size() - offset;
        std::uint64_t room = 0;
        if (length > kUnlookedWrite && SSL_get_stream_write_buf_avail(stream_.get(), &room) == 1 &&
            room > 0 && room < length) {
            length = static_cast<std::size_t>(room);
        }
        // Also what a refused look left behind: the write's error must be its own.
        clear_openssl_errors();
        std::size_t written = 0;
        const int result = SSL_write_ex(stream_.get(), bytes.data() + offset, length, &written);
        const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(stream_.get(), result);
        // Written bytes wait for the engine to send them; a refused write changed nothing.
        engine_->after_call(result == 1);
        if (result == 1) {
            offset += written;
            bytes_taken_ += written;
            continue;
        }
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
            switch (SSL_get_stream_write_state(stream_.get())) {
                // A lane is never written after its abort, so a reset of this side is
                // OpenSSL's answer to the peer's STOP_SENDING.
                case SSL_STREAM_STATE_RESET_REMOTE:
                case SSL_STREAM_STATE_RESET_LOCAL: {
                    std::uint64_t code = 0;
                    SSL_get_stream_write_error_code(stream_.get(), &code);
                    clear_openssl_errors();
                    co_return std::unexpected(
                        std::format("stream stopped by peer with code {}", code));
                }
                default:
                    co_return std::unexpected(engine_->failure_text("QUIC stream write failed"));
            }
        }
        co_await engine_->wait_for_progress();
    }
    co_return std::expected<void, std::string>{};
}

std::optional<std::expected<std::size_t, std::string>> OpensslQuicStream::try_read(
    std::span<std::uint8_t> into) {
    clear_openssl_errors();
    std::size_t read = 0;
    const int result = SSL_read_ex(stream_.get(), into.data(), into.size(), &read);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(stream_.get(), result);
    engine_->after_read(result == 1 && read > 0);
    if (result == 1 && read > 0) {
        return read;
    }
    if (result == 1 || error == SSL_ERROR_WANT_READ) {
        return std::nullopt;
    }
    switch (SSL_get_stream_read_state(stream_.get())) {
        case SSL_STREAM_STATE_FINISHED:
            clear_openssl_errors();
            return std::unexpected(std::string("early eof"));
        case SSL_STREAM_STATE_RESET_REMOTE: {
            std::uint64_t code = 0;
            SSL_get_stream_read_error_code(stream_.get(), &code);
            clear_openssl_errors();
            return std::unexpected(std::format("stream reset by peer with code {}", code));
        }
        default:
            return std::unexpected(engine_->failure_text("QUIC stream read failed"));
    }
}

std::optional<std::size_t> OpensslQuicStream::peek_ready(std::span<std::uint8_t> into) {
    // A reader often looks again before anything could have arrived.
    if (empty_at_ == engine_->changes_) {
        return 0;
    }
    clear_openssl_errors();
    std::size_t peeked = 0;
    const int result = SSL_peek_ex(stream_.get(), into.data(), into.size(), &peeked);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(stream_.get(), result);
    if (result == 1 || error == SSL_ERROR_WANT_READ) {
        if (peeked == 0) {
            empty_at_ = engine_->changes_;
        }
        return peeked;
    }
    clear_openssl_errors();  // a read says how the stream failed
    return std::nullopt;
}

runtime::Task<void> OpensslQuicStream::wait_for_progress() {
    return engine_->wait_for_progress();
}

}  // namespace quorvelin::core
