#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvelin/core/transport/quic/quic_network_driver.hpp"
#include "quorvelin/core/transport/transport.hpp"
#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// Application error code of an aborted stream and of a refused server stream.
inline constexpr std::uint64_t QUIC_ABORT_CODE = 1;
// Application error code and reason of the client's close.
inline constexpr std::uint64_t QUIC_CLOSE_CODE = 0;
inline constexpr const char* QUIC_CLOSE_REASON = "client closed";

// The QUIC stack under a connection. Both engines follow one contract, so the lanes,
// the connects and their tests run on either.
enum class QuicEngineKind : std::uint8_t {
    Openssl,  // OpenSSL's own QUIC stack
    Ngtcp2,   // ngtcp2, with OpenSSL's TLS through its QUIC callbacks
};

// The engine of every QUIC connect that names none, and of the test server's QUIC listener.
inline constexpr QuicEngineKind DEFAULT_QUIC_ENGINE = QuicEngineKind::Ngtcp2;

// The engine `name` names ("openssl" or "ngtcp2"); the default when it is null or names
// neither, so a stray value never stops a connect.
QuicEngineKind quic_engine_named(const char* name);

// The engine QUORVELIN_QUIC_ENGINE names, as quic_engine_named reads it. Read by whoever
// builds a connect's options, once per connect.
QuicEngineKind quic_engine_from_environment();

// The timing policy both engines share.
namespace quic_timing {

// How long the background task keeps a closed connection's events handled so that its
// CONNECTION_CLOSE goes out; loopback and LAN round trips are far shorter.
inline constexpr auto CLOSE_BOUND = std::chrono::seconds(1);
// A close asked for before the server confirmed the handshake waits for the
// confirmation, but never longer than this: until then a close may travel only in
// handshake packets, which a server that has completed the handshake no longer reads.
inline constexpr auto CONFIRMATION_BOUND = std::chrono::seconds(1);
// A connection without a call that progressed and without a datagram this long is quiet:
// its quiet hook runs.
inline constexpr auto QUIET_SPELL = std::chrono::seconds(1);

// The negotiated idle timeout less its margin: how long a connection may go undriven
// before it counts as ended. The server's timer may have started a little before our last
// round (by up to a one-way trip), and a datagram sent right at its end is lost. A quarter
// at most, so that a driven connection, kept alive with a PING every half idle timeout,
// never looks ended. Zero (no idle timeout) stays zero.
std::chrono::nanoseconds idle_limit(std::chrono::nanoseconds negotiated_idle_timeout);

}  // namespace quic_timing

// How a QUIC connection ended.
struct QuicCloseInfo {
    std::uint64_t error_code = 0;
    std::string reason;
    bool local = false;      // ended by this side (its QUIC stack included)
    bool transport = false;  // a transport error code, not an application one
};

// What an engine implements for one of its streams; QuicStream is its handle.
class QuicStreamPart {
  public:
    virtual ~QuicStreamPart() = default;
    virtual std::uint64_t id() const = 0;
    virtual runtime::Task<std::expected<void, std::string>> write_all(
        std::span<const std::uint8_t> bytes) = 0;
    virtual std::uint64_t bytes_taken() const noexcept = 0;
    virtual std::optional<std::expected<std::size_t, std::string>> try_read(
        std::span<std::uint8_t> into) = 0;
    virtual std::optional<std::size_t> peek_ready(std::span<std::uint8_t> into) = 0;
    virtual runtime::Task<void> wait_for_progress() = 0;
    virtual void reset(std::uint64_t code) = 0;
    virtual bool ended_by_peer() const = 0;
};

// One client-opened bidirectional stream of a QuicEngine. Freeing it ends whatever part
// is still open (a reset and a stop-sending, both with code 0).
class QuicStream {
  public:
    explicit QuicStream(std::unique_ptr<QuicStreamPart> part) noexcept : part_(std::move(part)) {}

    std::uint64_t id() const { return part_->id(); }

    // Writes every byte, waiting for flow-control credit as needed. Never finishes the
    // stream. Failures are texts.
    runtime::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) {
        return part_->write_all(bytes);
    }
    // Bytes the engine has taken from write_all so far, sent or still buffered.
    std::uint64_t bytes_taken() const noexcept { return part_->bytes_taken(); }
    // Received bytes into `into` without waiting: nothing when no byte is there yet (and
    // the stream has not failed). The stream's end, its reset by the peer and the
    // connection's end are failures: a response never ends a stream.
    std::optional<std::expected<std::size_t, std::string>> try_read(std::span<std::uint8_t> into) {
        return part_->try_read(into);
    }
    // Copies received bytes into `into` without taking them: the next reads return them
    // again. 0 when none are there yet; nothing when the stream has ended or failed (a read
    // says how).
    std::optional<std::size_t> peek_ready(std::span<std::uint8_t> into) {
        return part_->peek_ready(into);
    }
    // Until the connection has progressed: bytes may have arrived.
    runtime::Task<void> wait_for_progress() { return part_->wait_for_progress(); }
    // Resets the sending part with `code`; the stream must not be written afterwards.
    void reset(std::uint64_t code) { part_->reset(code); }
    // Whether the peer has stopped, reset or finished a part of the stream, as far as the
    // rounds of events so far tell (the connection's own end aside).
    bool ended_by_peer() const { return part_->ended_by_peer(); }

  private:
    std::unique_ptr<QuicStreamPart> part_;
};

// One QUIC client connection driven on one runtime thread: the handshake, stream
// opening, reads and writes that wait for the connection to progress, and a background
// task (start) that, once started, is the only one to handle its events: datagrams in
// and out, acknowledgements, timers, the refusal of every stream the server opens (code
// 1) and the close. Several tasks may wait on one engine at once; the background task
// wakes them all after each round of events. No locks: everything runs on the thread
// that drives the runtime.
class QuicEngine : public std::enable_shared_from_this<QuicEngine> {
  public:
    QuicEngine() = default;
    QuicEngine(const QuicEngine&) = delete;
    QuicEngine& operator=(const QuicEngine&) = delete;
    virtual ~QuicEngine() = default;

    // Runs the handshake to its end. The caller bounds it with its timer.
    virtual runtime::Task<std::expected<void, std::string>> handshake() = 0;
    // The ALPN protocol the server selected; empty when none.
    virtual std::vector<std::uint8_t> negotiated_alpn() const = 0;

    // Starts the background task on `scheduler` (the runtime of the calling task). It
    // ends when the connection has ended, or when the close has gone out (or a short
    // bound passed); running() tells whether it still runs. While the runtime winds down,
    // a close waits for the server's confirmation of the handshake during the first half
    // of the time left at most, and the task ends as soon as the close has gone out.
    virtual void start(runtime::Scheduler& scheduler) = 0;
    virtual bool running() const noexcept = 0;
    // Rounds of events handled so far.
    virtual std::uint64_t rounds() const noexcept = 0;

    // Runs `hook` on the background task once the connection has been quiet for
    // QUIET_SPELL (no call of a task progressed, no datagram arrived), once per quiet
    // spell, until it closes. Its owner clears it (an empty hook) before it goes.
    virtual void on_quiet(std::function<void()> hook) = 0;

    // A new bidirectional stream, waiting while the server's stream limit is reached.
    virtual runtime::Task<std::expected<QuicStream, std::string>> open_stream() = 0;

    // Closes the connection with QUIC_CLOSE_CODE and QUIC_CLOSE_REASON without waiting;
    // the background task sends it. Idempotent.
    virtual void close() = 0;

    // How the connection ended; nothing while it has not.
    virtual std::optional<QuicCloseInfo> close_info() const = 0;

    // Ended when the connection is closing or closed (by this side, by the server, by its
    // idle timeout or a stateless reset), once the datagrams that already arrived and the
    // timers that expired have been handled, without waiting; Unsettled while the driver
    // may hold datagrams that only a turn of the runtime hands over. Also Ended when no
    // round of events has run for the idle limit (quic_timing::idle_limit): the server may
    // have dropped the connection silently, and what it sent before that, read only now,
    // would restart the stack's own idle timer. A round of events runs only when the
    // driver may hold unread datagrams or a timer is due. Once Ended, always Ended.
    virtual ConnectionLiveness liveness() = 0;

    // The runtime's side of the connection's network.
    virtual const QuicDriver& driver() const noexcept = 0;

    // Whether no datagram of the server's has been taken in at or after `since`. Datagrams
    // that wait in the socket are taken in first: a busy runtime may not have run a round
    // since they came.
    virtual bool silent_since(runtime::Instant since) = 0;

    // Gives up a connection whose handshake will not be finished (its time ran out, it
    // failed, or its task is being destroyed): closes it, and lets a background task on
    // `scheduler` send the close, so the server frees its half of the connection at once
    // rather than at its idle timeout.
    virtual void abandon_handshake(runtime::Scheduler& scheduler) = 0;
};

}  // namespace quorvelin::core
