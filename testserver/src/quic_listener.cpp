#include "quic_listener.hpp"

#include <openssl/err.h>
#include <openssl/quic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "read_buffer.hpp"

namespace quorvelin::testserver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCloseReason = "test server closed";
constexpr const char* kRefuseReason = "test server refused the connection";
constexpr const char* kBusyReason = "test server has too many handshakes under way";
constexpr const char* kSlowReason = "test server gave up on the handshake";
constexpr const char* kDropReason = "test server closed after the handshake";

// Connections still in their handshake: at most this many, each for at most this long.
// A client that gives up on handshakes without closing them, or a flood of them, then
// costs the server a bounded amount and for a short time, not its idle timeout. The bound
// leaves room for a test that connects and frees clients in a tight loop: a client freed
// just after its handshake can leave one behind until the time limit ends it.
constexpr std::size_t kMaxHalfOpen = 256;
constexpr auto kHandshakeLimit = std::chrono::seconds(2);
// Connections without news (no stream frames, no reply under way) are looked at only this
// often: a pass's work follows the connections that have something to do.
constexpr auto kSweepInterval = std::chrono::milliseconds(50);

struct QuicStream {
    SslPtr ssl;
    std::uint64_t id = 0;
    Bytes input;
    PlanRunner runner;
    bool stop_reading = false;
    bool malformed = false;
    bool read_done = false;   // finished or reset by the peer
    bool write_done = false;  // reset by the server, or stopped by the peer
    bool reset_logged = false;
    bool stop_logged = false;
    bool reset_by_server = false;
    bool ready = true;  // new, or a frame for it arrived since it was last serviced
};

struct QuicConnection {
    SslPtr ssl;
    ConnectionPlan* plan = nullptr;
    std::vector<std::unique_ptr<QuicStream>> streams;
    std::unordered_map<std::uint64_t, QuicStream*> by_id;
    bool frames_arrived = false;  // for a stream, since the connection was last serviced
    bool server_stream_opened = false;
    bool closing = false;  // a scripted close is in progress
    std::uint64_t close_code = 0;
    const char* close_reason = kCloseReason;
    bool close_sent = false;
    bool closed = false;  // terminating or terminated; logged
    Clock::time_point accepted_at{};
    bool established = false;  // the server sent HANDSHAKE_DONE
    bool busy = false;         // a stream's reply was under way after its last service
};

// Reads a variable-length integer; nothing when `bytes` ends first.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return std::nullopt;
    const std::size_t length = std::size_t{1} << (bytes[0] >> 6);
    if (bytes.size() < length)
        return std::nullopt;
    std::uint64_t value = bytes[0] & 0x3fU;
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// Frames that give a stream work: data or its end, a reset, a stop-sending, more credit.
// Each starts with its one-byte type and the stream's ID.
bool names_stream_work(std::uint8_t type) {
    constexpr std::uint8_t kResetStream = 0x04, kStopSending = 0x05, kStreamFirst = 0x08,
                           kStreamLast = 0x0f, kMaxStreamData = 0x11;
    return type == kResetStream || type == kStopSending ||
           (type >= kStreamFirst && type <= kStreamLast) || type == kMaxStreamData;
}

// OpenSSL's message callback on an accepted connection: marks the streams that frames
// arrived for, so a pass services those and not every open stream (OpenSSL tells no
// other way which of many streams has input short of polling each).
void note_frame(int write_p, int /*version*/, int content_type, const void* buf, std::size_t len,
                SSL* /*ssl*/, void* arg) {
    constexpr std::uint8_t kHandshakeDone = 0x1e;
    if (content_type != SSL3_RT_QUIC_FRAME_FULL && content_type != SSL3_RT_QUIC_FRAME_HEADER)
        return;
    const std::span bytes(static_cast<const std::uint8_t*>(buf), len);
    auto& connection = *static_cast<QuicConnection*>(arg);
    if (write_p != 0) {
        if (!bytes.empty() && bytes[0] == kHandshakeDone)
            connection.established = true;
        return;
    }
    if (len < 2 || !names_stream_work(bytes[0]))
        return;
    connection.established = true;  // streams come only after the handshake
    connection.frames_arrived = true;
    if (const auto id = read_varint(bytes.subspan(1))) {
        if (const auto found = connection.by_id.find(*id); found != connection.by_id.end())
            found->second->ready = true;
    }
}

bool terminating(SSL* connection) {
    SSL_CONN_CLOSE_INFO info{};
    const bool ended = SSL_get_conn_close_info(connection, &info, sizeof info) == 1;
    ERR_clear_error();
    return ended;
}

bool drained(SSL* connection) {
    SSL_POLL_ITEM item{SSL_as_poll_descriptor(connection), SSL_POLL_EVENT_ECD, 0};
    const timeval no_wait{0, 0};
    std::size_t ready = 0;
    if (SSL_poll(&item, 1, sizeof item, &no_wait, SSL_POLL_FLAG_NO_HANDLE_EVENTS, &ready) != 1) {
        ERR_clear_error();
        return true;
    }
    return (item.revents & SSL_POLL_EVENT_ECD) != 0;
}

// Whether a stream may be freed: freeing resets whatever part is still open, so a
// reply still in flight keeps the stream alive until the peer has it.
bool finished(const QuicStream& stream) {
    if (!stream.read_done)
        return false;
    if (stream.write_done)
        return true;
    if (!stream.reset_logged) {
        // The peer finished its side: done once the last reply has been acknowledged.
        std::uint64_t unacknowledged = 0;
        return stream.runner.idle() &&
               SSL_get_stream_write_buf_used(stream.ssl.get(), &unacknowledged) == 1 &&
               unacknowledged == 0;
    }
    // The peer reset its side; its stop-sending usually follows and is worth logging.
    return false;
}

// Drives every connection of the listener through one pass of the loop.
class QuicLoop {
  public:
    QuicLoop(ServerCore& core, const std::vector<SslPtr>& listeners,
             const std::function<ConnectionPlan*(SSL*)>& plan_for,
             std::function<void(std::uint64_t)> release_plan, QuicListener::PublishedCounts& counts,
             std::uint64_t idle_timeout_ms)
        : core_(core),
          listeners_(listeners),
          plan_for_(plan_for),
          idle_timeout_ms_(idle_timeout_ms),
          release_plan_(std::move(release_plan)),
          counts_(counts) {}

    // Returns the earliest time a paused reply wants to continue, if any.
    std::optional<Clock::time_point> pass() {
        for (const auto& listener : listeners_)
            SSL_handle_events(listener.get());
        accept_connections();
        wake_.reset();
        const Clock::time_point now = Clock::now();
        const bool sweep = now >= next_sweep_;
        for (auto& connection : connections_) {
            if (sweep || has_news(*connection))
                service(*connection);
        }
        if (sweep) {
            next_sweep_ = now + kSweepInterval;
            give_up_slow_handshakes(now);
            // A closed connection stays until its termination has run its course, so the
            // CONNECTION_CLOSE it owes the peer is actually sent.
            std::erase_if(connections_, [this](const auto& c) {
                if (!c->closed || !drained(c->ssl.get()))
                    return false;
                release_plan_(c->plan->id);
                return true;
            });
            publish_counts();
        }
        if (!connections_.empty())
            wake_at(next_sweep_);
        for (const auto& listener : listeners_)
            SSL_handle_events(listener.get());
        // Failures were handled where they happened; nothing may pile up across passes.
        ERR_clear_error();
        return wake_;
    }

    // Whether the last pass left work that no socket will announce: the pass's last
    // event round may have taken in requests, new streams, signals and connections
    // while the sockets are empty.
    bool work_pending() {
        poll_items_.clear();
        for (const auto& listener : listeners_)
            poll_items_.push_back({SSL_as_poll_descriptor(listener.get()), SSL_POLL_EVENT_IC, 0});
        for (const auto& connection : connections_) {
            // One still in its handshake has no streams yet.
            if (connection->closed || connection->closing || !connection->established)
                continue;
            if (connection->frames_arrived)
                return true;
            poll_items_.push_back(
                {SSL_as_poll_descriptor(connection->ssl.get()), SSL_POLL_EVENT_ISE, 0});
        }
        const timeval no_wait{0, 0};
        std::size_t ready = 0;
        const int polled = SSL_poll(poll_items_.data(), poll_items_.size(), sizeof(SSL_POLL_ITEM),
                                    &no_wait, SSL_POLL_FLAG_NO_HANDLE_EVENTS, &ready);
        ERR_clear_error();
        return polled == 1 && ready > 0;
    }

  private:
    Origin origin(const QuicConnection& connection, const QuicStream* stream) const {
        return Origin{Transport::Quic, connection.plan->id,
                      stream != nullptr ? std::optional(stream->id) : std::nullopt};
    }

    // Every connection was serviced in this sweep: whether it closed is up to date.
    void publish_counts() {
        std::size_t handshaking = 0;
        std::size_t open = 0;
        for (const auto& connection : connections_) {
            if (connection->closed)
                continue;
            ++(connection->established ? open : handshaking);
        }
        counts_.handshaking.store(handshaking, std::memory_order_relaxed);
        counts_.open.store(open, std::memory_order_relaxed);
    }

    // Whether a connection may have work before the next sweep.
    static bool has_news(const QuicConnection& connection) {
        return connection.frames_arrived || connection.busy || connection.closing ||
               (connection.plan->fault.open_server_stream && !connection.server_stream_opened);
    }

    void give_up_slow_handshakes(Clock::time_point now) {
        for (auto& connection : connections_) {
            if (!connection->established && !connection->closing && !connection->closed &&
                now - connection->accepted_at >= kHandshakeLimit &&
                SSL_is_init_finished(connection->ssl.get()) != 1) {
                connection->closing = true;
                connection->close_reason = kSlowReason;
                shut_down(*connection);
            }
        }
    }

    // Asked only when a connection arrives. A connection between sweeps may have finished its
    // handshake or been closed by its peer since it was last looked at: a client that
    // connects and frees in a tight loop must not fill the bound with those.
    std::size_t half_open() {
        std::size_t count = 0;
        for (auto& connection : connections_) {
            if (connection->established || connection->closing || connection->closed)
                continue;
            connection->established = SSL_is_init_finished(connection->ssl.get()) == 1;
            if (!connection->established)
                check_closed(*connection);
            if (!connection->established && !connection->closed)
                ++count;
        }
        return count;
    }

    void accept_connections() {
        std::optional<std::size_t> handshaking;
        for (const auto& listener : listeners_) {
            while (SSL* accepted =
                       SSL_accept_connection(listener.get(), SSL_ACCEPT_CONNECTION_NO_BLOCK)) {
                if (!handshaking)
                    handshaking = half_open();
                auto connection = std::make_unique<QuicConnection>();
                connection->ssl.reset(accepted);
                connection->plan = plan_for_(accepted);
                if (connection->plan->hold_hello) {
                    // The ClientHello waits for this, so the server's transport parameters
                    // carry it; the pass's last round takes the handshake on.
                    if (SSL_set_feature_request_uint(accepted, SSL_VALUE_QUIC_IDLE_TIMEOUT,
                                                     idle_timeout_ms_) != 1)
                        ERR_clear_error();
                    connection->plan->hold_hello = false;
                }
                connection->accepted_at = Clock::now();
                connection->established = SSL_is_init_finished(accepted) == 1;
                SSL_set_msg_callback(accepted, note_frame);
                SSL_set_msg_callback_arg(accepted, connection.get());
                if (connection->plan->fault.handshake == HandshakeFault::Refuse) {
                    connection->closing = true;
                    connection->close_reason = kRefuseReason;
                } else if (!connection->established && (*handshaking)++ >= kMaxHalfOpen) {
                    connection->closing = true;
                    connection->close_reason = kBusyReason;
                }
                // Connections come from a non-blocking listener; make sure of it anyway.
                [[maybe_unused]] const int nonblocking = SSL_set_blocking_mode(accepted, 0);
                // The loop runs every event round itself, so a read on a stream with
                // nothing to read costs nothing; its streams inherit this.
                [[maybe_unused]] const int explicit_events =
                    SSL_set_event_handling_mode(accepted, SSL_VALUE_EVENT_HANDLING_MODE_EXPLICIT);
                [[maybe_unused]] const int no_default =
                    SSL_set_default_stream_mode(accepted, SSL_DEFAULT_STREAM_MODE_NONE);
                const ConnectionFault& fault = connection->plan->fault;
                [[maybe_unused]] const int stream_policy = SSL_set_incoming_stream_policy(
                    accepted,
                    fault.refuse_streams ? SSL_INCOMING_STREAM_POLICY_REJECT
                                         : SSL_INCOMING_STREAM_POLICY_ACCEPT,
                    fault.refuse_code);
                connections_.push_back(std::move(connection));
            }
        }
    }

    void service(QuicConnection& connection) {
        if (!connection.closed)
            check_closed(connection);
        if (!connection.established)
            connection.established = SSL_is_init_finished(connection.ssl.get()) == 1;
        if (connection.established && connection.plan->fault.close_after_handshake &&
            !connection.closing) {
            connection.closing = true;
            connection.close_reason = kDropReason;
        }
        if (connection.closed) {
            connection.by_id.clear();
            connection.streams.clear();
            return;
        }
        if (connection.closing) {
            shut_down(connection);
            return;
        }
        while (SSL* accepted =
                   SSL_accept_stream(connection.ssl.get(), SSL_ACCEPT_STREAM_NO_BLOCK)) {
            add_stream(connection, accepted);
        }
        if (connection.plan->fault.open_server_stream && !connection.server_stream_opened) {
            open_server_stream(connection);
        }
        connection.frames_arrived = false;
        connection.busy = false;
        for (auto& stream : connection.streams) {
            if (!stream->ready && stream->runner.idle())
                continue;
            stream->ready = false;
            service(connection, *stream);
            if (connection.closing)
                return;
            connection.busy = connection.busy || (!stream->runner.idle() && !stream->write_done);
        }
        std::erase_if(connection.streams, [&connection](const auto& stream) {
            if (!finished(*stream))
                return false;
            connection.by_id.erase(stream->id);
            return true;
        });
    }

    void shut_down(QuicConnection& connection, std::uint64_t flags = 0) {
        const SSL_SHUTDOWN_EX_ARGS args{connection.close_code, connection.close_reason};
        [[maybe_unused]] const int done =
            SSL_shutdown_ex(connection.ssl.get(), flags, &args, sizeof args);
        if (!connection.close_sent && terminating(connection.ssl.get())) {
            connection.close_sent = true;
            send_close(connection.ssl.get());
        }
    }

    // A closing connection sends at most three times what it received since it began
    // closing, and only a close sent before anything arrived is exempt. The pass's last
    // round reads before it sends, so a small datagram from the peer (an acknowledgement)
    // would hold the close back until the peer sent more, which it need not do: the
    // peer would wait out its deadline. The close therefore goes out at once, in a round
    // with the listener's read side detached; what arrived meanwhile is read next round.
    static void send_close(SSL* connection) {
        SSL* listener = SSL_get0_listener(connection);
        BIO* reading = listener != nullptr ? SSL_get_rbio(listener) : nullptr;
        if (reading == nullptr || BIO_up_ref(reading) != 1) {
            return;
        }
        SSL_set0_rbio(listener, nullptr);
        SSL_handle_events(listener);
        SSL_set0_rbio(listener, reading);  // hands our reference back
    }

    void add_stream(QuicConnection& connection, SSL* accepted) {
        auto stream = std::make_unique<QuicStream>();
        stream->ssl.reset(accepted);
        stream->id = SSL_get_stream_id(accepted);
        SSL_set_mode(accepted, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        stream->stop_reading = connection.plan->fault.stop_reading;
        connection.by_id.emplace(stream->id, stream.get());
        connection.streams.push_back(std::move(stream));
    }

    void open_server_stream(QuicConnection& connection) {
        SSL* opened = SSL_new_stream(connection.ssl.get(), SSL_STREAM_FLAG_NO_BLOCK);
        if (opened == nullptr) {
            ERR_clear_error();
            return;  // no stream credit yet; try again on the next pass
        }
        connection.server_stream_opened = true;
        add_stream(connection, opened);
        // A stream exists for the peer only once a frame of it arrives.
        QuicStream& stream = *connection.streams.back();
        stream.stop_reading = true;
        stream.runner.start(ReplyPlan{ReplyStep{ReplyStep::Kind::Write, Bytes{0x00}, {}, 0}});
    }

    void check_closed(QuicConnection& connection) {
        SSL_CONN_CLOSE_INFO info{};
        if (SSL_get_conn_close_info(connection.ssl.get(), &info, sizeof info) != 1)
            return;
        connection.closed = true;
        std::string reason =
            info.reason != nullptr ? std::string(info.reason, info.reason_len) : std::string();
        core_.log_close(origin(connection, nullptr), info.error_code, std::move(reason),
                        (info.flags & SSL_CONN_CLOSE_FLAG_LOCAL) == 0,
                        (info.flags & SSL_CONN_CLOSE_FLAG_TRANSPORT) != 0);
    }

    void service(QuicConnection& connection, QuicStream& stream) {
        for (bool more = true; more;) {
            for (;;) {
                run_plan(connection, stream);
                if (connection.closing || stream.write_done)
                    break;
                if (!stream.runner.idle())
                    break;
                if (stream.malformed || stream.stop_reading)
                    break;
                auto handled = core_.handle_next(stream.input, origin(connection, &stream));
                if (!handled) {
                    if (!read(connection, stream))
                        break;
                    continue;
                }
                stream.runner.start(std::move(handled->plan));
                stream.stop_reading = handled->stop_reading;
                stream.malformed = handled->malformed;
            }
            more = false;
            if (!stream.stop_reading && !stream.malformed) {
                // Reads ahead (and notices a finish or reset). Each call into OpenSSL may
                // take in new datagrams, so a request read here is handled now when the
                // stream is free for it: no socket would announce it again.
                more = read(connection, stream) && stream.runner.idle() && !connection.closing &&
                       !stream.write_done;
            } else if (stream.malformed) {
                discard_input(stream);
            }
        }
        watch_signals(connection, stream);
    }

    void run_plan(QuicConnection& connection, QuicStream& stream) {
        if (stream.runner.idle() || stream.write_done)
            return;
        const PlanRunner::Writer writer =
            [&stream](std::span<const std::uint8_t> bytes) -> std::optional<std::size_t> {
            std::size_t written = 0;
            const int result = SSL_write_ex(stream.ssl.get(), bytes.data(), bytes.size(), &written);
            if (result == 1)
                return written;
            const int error = SSL_get_error(stream.ssl.get(), result);
            ERR_clear_error();
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)
                return 0;
            return std::nullopt;
        };
        switch (stream.runner.advance(writer, Clock::now())) {
            case PlanRunner::State::Idle:
            case PlanRunner::State::Blocked:
                break;
            case PlanRunner::State::Paused:
                wake_at(stream.runner.resume_at());
                break;
            case PlanRunner::State::Close:
                connection.closing = true;
                connection.close_code = stream.runner.ending_code();
                break;
            case PlanRunner::State::Drop:
                // At once, so the close leaves with what the plan wrote before it.
                connection.closing = true;
                connection.close_code = stream.runner.ending_code();
                shut_down(connection);
                break;
            case PlanRunner::State::Hangup:
                // What the plan wrote leaves in a round of its own; the close follows at
                // once, without waiting for the peer to acknowledge it.
                connection.closing = true;
                connection.close_code = stream.runner.ending_code();
                if (SSL* listener = SSL_get0_listener(connection.ssl.get()))
                    SSL_handle_events(listener);
                shut_down(connection, SSL_SHUTDOWN_FLAG_NO_STREAM_FLUSH);
                break;
            case PlanRunner::State::Reset:
                reset_sending_part(connection, stream);
                break;
            case PlanRunner::State::Stop:
                // Freed once this pass is over: OpenSSL then stops the receiving part.
                reset_sending_part(connection, stream);
                stream.stop_reading = true;
                stream.read_done = true;
                break;
            case PlanRunner::State::Finish: {
                // The stream ends here; nothing more is read or answered on it.
                [[maybe_unused]] const int concluded = SSL_stream_conclude(stream.ssl.get(), 0);
                stream.stop_reading = true;
                break;
            }
            case PlanRunner::State::Failed:
                stream.write_done = true;
                break;
        }
    }

    void reset_sending_part(QuicConnection& connection, QuicStream& stream) {
        const std::uint64_t code = stream.runner.ending_code();
        const SSL_STREAM_RESET_ARGS args{code};
        [[maybe_unused]] const int reset = SSL_stream_reset(stream.ssl.get(), &args, sizeof args);
        stream.reset_by_server = true;
        stream.write_done = true;
        // Logged once it has left in a round of its own: a test that waits for the cut
        // then finds it in the client's socket.
        if (SSL* listener = SSL_get0_listener(connection.ssl.get()))
            SSL_handle_events(listener);
        core_.log_stream_signal(origin(connection, &stream), EventKind::StreamCut, code);
    }

    // Reads what has arrived; false when nothing more can be read now.
    bool read(QuicConnection& connection, QuicStream& stream) {
        if (stream.read_done)
            return false;
        std::size_t read = 0;
        const int result = SSL_read_ex(stream.ssl.get(), chunk_.data(), chunk_.size(), &read);
        if (result == 1) {
            stream.input.insert(stream.input.end(), chunk_.data(), chunk_.data() + read);
            return true;
        }
        const int error = SSL_get_error(stream.ssl.get(), result);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ)
            return false;
        stream.read_done = true;
        watch_signals(connection, stream);
        return false;
    }

    void discard_input(QuicStream& stream) {
        std::size_t read = 0;
        while (!stream.read_done &&
               SSL_read_ex(stream.ssl.get(), chunk_.data(), chunk_.size(), &read) == 1) {
        }
        ERR_clear_error();
        stream.input.clear();
    }

    void watch_signals(QuicConnection& connection, QuicStream& stream) {
        const int read_state = SSL_get_stream_read_state(stream.ssl.get());
        if (read_state == SSL_STREAM_STATE_RESET_REMOTE && !stream.reset_logged) {
            std::uint64_t code = 0;
            [[maybe_unused]] const int known =
                SSL_get_stream_read_error_code(stream.ssl.get(), &code);
            core_.log_stream_signal(origin(connection, &stream), EventKind::StreamReset, code);
            stream.reset_logged = true;
        }
        if (read_state == SSL_STREAM_STATE_RESET_REMOTE ||
            read_state == SSL_STREAM_STATE_FINISHED || read_state == SSL_STREAM_STATE_CONN_CLOSED) {
            stream.read_done = true;
        }
        const int write_state = SSL_get_stream_write_state(stream.ssl.get());
        // OpenSSL answers a STOP_SENDING with its own reset at once, so a sending part
        // reset without the server asking for it was stopped by the peer.
        const bool stopped =
            write_state == SSL_STREAM_STATE_RESET_REMOTE ||
            (write_state == SSL_STREAM_STATE_RESET_LOCAL && !stream.reset_by_server);
        if (stopped && !stream.stop_logged) {
            std::uint64_t code = 0;
            [[maybe_unused]] const int known =
                SSL_get_stream_write_error_code(stream.ssl.get(), &code);
            core_.log_stream_signal(origin(connection, &stream), EventKind::StopSending, code);
            stream.stop_logged = true;
            stream.write_done = true;
        }
    }

    void wake_at(Clock::time_point at) { wake_ = wake_ ? std::min(*wake_, at) : at; }
    void wait_at_most(Clock::duration pause) { wake_at(Clock::now() + pause); }

    ServerCore& core_;
    const std::vector<SslPtr>& listeners_;
    const std::function<ConnectionPlan*(SSL*)>& plan_for_;
    std::uint64_t idle_timeout_ms_;
    std::function<void(std::uint64_t)> release_plan_;
    QuicListener::PublishedCounts& counts_;
    std::vector<std::unique_ptr<QuicConnection>> connections_;
    std::optional<Clock::time_point> wake_;
    Clock::time_point next_sweep_{};
    ReadBuffer chunk_;
    std::vector<SSL_POLL_ITEM> poll_items_;
};

}  // namespace

std::expected<std::unique_ptr<QuicListener>, std::string> QuicListener::start(
    ServerCore& core, const CertificateSet& certificates, std::uint16_t port,
    std::chrono::milliseconds idle_timeout) {
    auto stop = StopSignal::create();
    if (!stop)
        return std::unexpected(stop.error());
    auto sockets = bind_loopback(SOCK_DGRAM, port);
    if (!sockets)
        return std::unexpected("QUIC listener: " + sockets.error());
    std::unique_ptr<QuicListener> listener(
        new QuicListener(core, std::move(*stop), std::move(*sockets)));
    auto context = make_server_context(OSSL_QUIC_server_method(), certificates, &listener->lookup_);
    if (!context)
        return std::unexpected("QUIC listener: " + context.error());
    listener->context_ = std::move(*context);
    listener->idle_timeout_ms_ =
        static_cast<std::uint64_t>(std::max<std::int64_t>(idle_timeout.count(), 0));

    for (const auto& socket : listener->sockets_.sockets) {
        SslPtr ssl(SSL_new_listener(listener->context_.get(), SSL_LISTENER_FLAG_NO_VALIDATE));
        BIO* bio = ssl ? BIO_new_dgram(socket.get(), BIO_NOCLOSE) : nullptr;
        if (bio == nullptr) {
            return std::unexpected("QUIC listener: " +
                                   take_openssl_error("SSL_new_listener failed"));
        }
        SSL_set_bio(ssl.get(), bio, bio);
        if (SSL_set_blocking_mode(ssl.get(), 0) != 1 || SSL_listen(ssl.get()) != 1) {
            return std::unexpected("QUIC listener: " + take_openssl_error("SSL_listen failed"));
        }
        listener->listeners_.push_back(std::move(ssl));
    }
    listener->thread_ = std::thread([raw = listener.get()] { raw->run(); });
    return listener;
}

QuicListener::QuicListener(ServerCore& core, StopSignal stop, LoopbackSockets sockets)
    : core_(core),
      stop_(std::move(stop)),
      sockets_(std::move(sockets)),
      port_(sockets_.port),
      lookup_([this](SSL* ssl) { return plan_for(ssl); }) {}

QuicListener::~QuicListener() {
    stop_.raise();
    if (thread_.joinable())
        thread_.join();
}

ConnectionPlan* QuicListener::plan_for(SSL* ssl) {
    if (ConnectionPlan* plan = attached_plan(ssl))
        return plan;
    const std::uint64_t id = core_.accept_connection(Transport::Quic);
    auto plan = std::make_unique<ConnectionPlan>(ConnectionPlan{
        .transport = Transport::Quic,
        .id = id,
        .fault = core_.faults().take(Transport::Quic, id).value_or(ConnectionFault{}),
        .hold_hello = idle_timeout_ms_ > 0});
    ConnectionPlan* raw = plan.get();
    plans_.emplace(id, std::move(plan));
    counts_.plans.store(plans_.size(), std::memory_order_relaxed);
    attach_plan(ssl, raw);
    return raw;
}

void QuicListener::release_plan(std::uint64_t id) {
    plans_.erase(id);
    counts_.plans.store(plans_.size(), std::memory_order_relaxed);
}

QuicConnectionCounts QuicListener::connections() const {
    return {.handshaking = counts_.handshaking.load(std::memory_order_relaxed),
            .open = counts_.open.load(std::memory_order_relaxed),
            .plans = counts_.plans.load(std::memory_order_relaxed)};
}

std::chrono::nanoseconds QuicListener::thread_cpu() const {
    return thread_cpu_time(thread_);
}

std::chrono::nanoseconds thread_cpu_time(const std::thread& thread) {
    clockid_t clock{};
    timespec used{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0)
        return std::chrono::nanoseconds::zero();
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

void QuicListener::run() {
    std::vector<pollfd> fds;
    {
        QuicLoop loop(
            core_, listeners_, lookup_, [this](std::uint64_t id) { release_plan(id); }, counts_,
            idle_timeout_ms_);
        for (;;) {
            if (const auto stalled = core_.stall_end()) {
                if (wait_fd(-1, 0, stop_, *stalled) == WaitResult::Stopped)
                    break;
                continue;
            }
            const auto wake = loop.pass();
            fds.clear();
            fds.push_back({stop_.fd(), POLLIN, 0});
            auto deadline = wake;
            for (std::size_t i = 0; i < listeners_.size(); ++i) {
                SSL* listener = listeners_[i].get();
                const short events =
                    static_cast<short>(POLLIN | (SSL_net_write_desired(listener) ? POLLOUT : 0));
                fds.push_back({sockets_.sockets[i].get(), events, 0});
                timeval tv{};
                int infinite = 1;
                if (SSL_get_event_timeout(listener, &tv, &infinite) == 1 && !infinite) {
                    const auto at = Clock::now() + std::chrono::seconds(tv.tv_sec) +
                                    std::chrono::microseconds(tv.tv_usec);
                    deadline = deadline ? std::min(*deadline, at) : at;
                }
            }
            int timeout_ms = 1000;
            if (loop.work_pending()) {
                timeout_ms = 0;
            } else if (deadline) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000));
            }
            if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR)
                break;
            if (fds[0].revents != 0)
                break;
        }
    }
    listeners_.clear();
}

}  // namespace quorvelin::testserver
