#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/core/transport/quic/quic_engine.hpp"
#include "quorvelin/core/transport/quic/quic_network_driver.hpp"
#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

class OpensslQuicEngine;

// One stream of an OpensslQuicEngine. Freeing it lets OpenSSL end whatever part is still
// open (a reset and a stop-sending, both with code 0).
class OpensslQuicStream final : public QuicStreamPart {
  public:
    OpensslQuicStream(std::shared_ptr<OpensslQuicEngine> engine, SslPtr stream) noexcept
        : engine_(std::move(engine)), stream_(std::move(stream)) {}
    OpensslQuicStream(const OpensslQuicStream&) = delete;
    OpensslQuicStream& operator=(const OpensslQuicStream&) = delete;
    ~OpensslQuicStream() override;

    std::uint64_t id() const override;

    // Writes every byte, waiting for flow-control credit as needed. Never finishes the
    // stream. Failures are texts.
    runtime::Task<std::expected<void, std::string>> write_all(
        std::span<const std::uint8_t> bytes) override;
    // Bytes OpenSSL has taken from write_all so far, sent or still buffered.
    std::uint64_t bytes_taken() const noexcept override { return bytes_taken_; }
    // Received bytes into `into` without waiting: nothing when no byte is there yet (and
    // the stream has not failed). The stream's end, its reset by the peer and the
    // connection's end are failures: a response never ends a stream.
    std::optional<std::expected<std::size_t, std::string>> try_read(
        std::span<std::uint8_t> into) override;
    // Copies received bytes into `into` without taking them: the next reads return them
    // again. 0 when none are there yet; nothing when the stream has ended or failed (a read
    // says how).
    std::optional<std::size_t> peek_ready(std::span<std::uint8_t> into) override;
    // Until the connection has progressed: bytes may have arrived.
    runtime::Task<void> wait_for_progress() override;
    // Resets the sending part with `code`; the stream must not be written afterwards.
    void reset(std::uint64_t code) override;
    // Whether the peer has stopped, reset or finished a part of the stream, as far as the
    // rounds of events so far tell (the connection's own end aside).
    bool ended_by_peer() const override;

  private:
    std::shared_ptr<OpensslQuicEngine> engine_;  // outlives the stream object
    SslPtr stream_;
    std::uint64_t bytes_taken_ = 0;
    // The engine's count of changes when a look found no bytes: none arrive before it moves.
    std::optional<std::uint64_t> empty_at_;
};

// One OpenSSL QUIC client connection in non-blocking mode with explicit event handling,
// driven on one runtime thread through its QuicNetworkDriver: the handshake, stream
// opening, reads and writes that wait for the connection to progress, and a background
// task (start) that, once started, is the only one to handle its events: datagrams in
// and out, acknowledgements, timers, the refusal of every stream the server opens (code
// 1) and the close. Several tasks may wait on one engine at once; the background task
// wakes them all after each round of events. No locks: everything runs on the thread
// that drives the runtime.
class OpensslQuicEngine final : public QuicEngine {
  public:
    // Takes a client connection object of a QUIC SSL_CTX with its server name set, makes
    // it non-blocking without a default stream, refuses server streams, sets the peer
    // address and lets the driver attach the network. Failures are texts.
    static std::expected<std::shared_ptr<OpensslQuicEngine>, std::string> create(
        SslPtr connection, std::unique_ptr<QuicNetworkDriver> driver,
        const runtime::SocketAddress& peer);

    ~OpensslQuicEngine() override;

    // Runs the handshake to its end. The caller bounds it with its timer.
    runtime::Task<std::expected<void, std::string>> handshake() override;
    // The ALPN protocol the server selected; empty when none.
    std::vector<std::uint8_t> negotiated_alpn() const override;

    // Starts the background task on `scheduler` (the runtime of the calling task). It
    // ends when the connection has ended, or when the close has gone out (or a short
    // bound passed); running() tells whether it still runs. While the runtime winds down,
    // a close waits for the server's confirmation of the handshake during the first half
    // of the time left at most, and the task ends as soon as the close has gone out.
    void start(runtime::Scheduler& scheduler) override;
    bool running() const noexcept override { return running_; }
    // Rounds of events handled so far.
    std::uint64_t rounds() const noexcept override { return rounds_; }

    // Runs `hook` on the background task once the connection has been quiet for a second
    // (no call of a task progressed, no datagram arrived), once per quiet spell, until it
    // closes. Its owner clears it (an empty hook) before it goes.
    void on_quiet(std::function<void()> hook) override { quiet_hook_ = std::move(hook); }

    // A new bidirectional stream, waiting while the server's stream limit is reached.
    runtime::Task<std::expected<QuicStream, std::string>> open_stream() override;

    // Closes the connection with QUIC_CLOSE_CODE and QUIC_CLOSE_REASON without waiting;
    // the background task sends it. Idempotent.
    void close() override;

    // How the connection ended; nothing while it has not.
    std::optional<QuicCloseInfo> close_info() const override;

    // Ended when the connection is closing or closed (by this side, by the server, by its
    // idle timeout or a stateless reset), once the datagrams that already arrived and the
    // timers that expired have been handled, without waiting; Unsettled while the driver
    // may hold datagrams that only a turn of the runtime hands over. Also Ended when no
    // round of events has run for nearly the negotiated idle timeout (IDLE_MARGIN): the
    // server may have dropped the connection silently, and what it sent before that, read
    // only now, would restart OpenSSL's own idle timer. A round of events runs only when
    // the driver may hold datagrams OpenSSL has not read or a timer is due. Once Ended,
    // always Ended.
    ConnectionLiveness liveness() override;

    const QuicDriver& driver() const noexcept override { return *driver_; }

    // Whether no datagram of the server's has been taken in at or after `since`. Datagrams
    // that wait in the socket are taken in first: a busy runtime may not have run a round
    // since they came.
    bool silent_since(runtime::Instant since) override;

    // Gives up a connection whose handshake will not be finished (its time ran out, it
    // failed, or its task is being destroyed): closes it, and lets a background task on
    // `scheduler` send the close, so the server frees its half of the connection at once
    // rather than at its idle timeout.
    void abandon_handshake(runtime::Scheduler& scheduler) override;

  private:
    friend class OpensslQuicStream;

    OpensslQuicEngine(SslPtr connection, std::unique_ptr<QuicNetworkDriver> driver) noexcept;

    std::shared_ptr<OpensslQuicEngine> self() {
        return std::static_pointer_cast<OpensslQuicEngine>(shared_from_this());
    }
    static runtime::Task<void> drive(std::shared_ptr<OpensslQuicEngine> self);
    // OpenSSL's message callback: notes the server's confirmation of the handshake.
    static void observe_message(int write_p, int version, int content_type, const void* buf,
                                std::size_t len, SSL* ssl, void* arg);
    // One round: handle OpenSSL's events, send what they queued, wake the waiters when
    // something may have changed for them. Whether the connection has ended (or begun to).
    bool handle_events();
    // Whether OpenSSL has ended the connection (or begun to), as far as its rounds tell.
    bool ended_by_round() const;
    // Takes the idle timeout the handshake negotiated (the smaller of both sides' requests).
    void note_idle_timeout();
    // Whether the connection went undriven for (nearly) its idle timeout.
    bool idle_timeout_passed() const;
    // After a task's call into OpenSSL: let the background task run a round of events when
    // the call `progressed` (written bytes go out; a call that only found nothing to do
    // changed nothing, and waking on it would spin). What the round queues, it sends.
    void after_call(bool progressed);
    // After a read: the bytes it `consumed` may grant the server credit, which only a task
    // waiting for the server's bytes needs. One waits already: a round now. None does: the
    // next task to wait asks for it, and a write's round carries it anyway.
    void after_read(bool consumed);
    // Lets the background task run a round of events, once until it has run.
    void ask_round();
    // Until the connection may have progressed.
    runtime::Task<void> wait_for_progress();
    runtime::Instant next_event() const;
    // Starts (or continues) the close: SSL_shutdown_ex's result, 0 while in progress.
    int shut_down();
    // The first call to shut_down, from which the close's handling is bounded.
    void start_shut_down(runtime::Instant now);
    // Why a call on the connection or one of its streams failed.
    std::string failure_text(std::string_view what) const;

    // Declared before the connection: OpenSSL's network BIOs may refer to the driver's
    // resources, so the connection goes first.
    std::unique_ptr<QuicNetworkDriver> driver_;
    SslPtr connection_;
    runtime::Scheduler* scheduler_ = nullptr;  // the background task's, once started
    runtime::Notify progress_;
    runtime::Instant shut_down_at_{};  // an unconfirmed connection's close waits until then
    runtime::Instant close_until_{};   // when the close's handling ends at the latest
    // When the background task's last round found OpenSSL's next timer due. Timers only
    // move later with activity as far as the idle timeout is concerned, so an earlier
    // value costs a needless round at most.
    runtime::Instant timers_due_{};
    bool running_ = false;
    bool handshake_done_ = false;       // SSL_connect succeeded
    bool handshake_confirmed_ = false;  // the server's HANDSHAKE_DONE arrived
    bool closing_ = false;
    bool shut_down_started_ = false;
    bool round_asked_ = false;      // a round of events was asked for and has not run yet
    bool credit_owed_ = false;      // a read consumed bytes since the last round, none asked
    std::size_t waiting_ = 0;       // tasks in wait_for_progress
    bool ended_ = false;            // a liveness look found the connection ended
    runtime::Instant heard_at_{};   // when a round last took in a datagram
    runtime::Instant driven_at_{};  // when the last round of events ran
    // The negotiated idle timeout less its margin, once the handshake is done; zero: none.
    std::chrono::nanoseconds idle_limit_{};
    std::function<void()> quiet_hook_;
    runtime::Instant active_at_{};  // when the background task last saw a call or datagram
    bool quiet_told_ = false;       // the hook has run in this quiet spell
    std::uint64_t rounds_ = 0;
    // Calls that may have changed what the streams hold (the rounds of events and the
    // close's steps): bytes, a stream's end and the connection's arrive only in them.
    std::uint64_t changes_ = 0;
};

}  // namespace quorvelin::core
