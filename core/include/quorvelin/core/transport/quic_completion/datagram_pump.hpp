#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// What became of the datagrams that passed through a pump. Nothing is dropped without
// being counted here under its reason.
struct DatagramPumpStats {
    std::uint64_t received = 0;             // handed to OpenSSL (or queued for the engine)
    std::uint64_t sent = 0;                 // accepted by the socket
    std::uint64_t dropped_truncated = 0;    // longer than the largest UDP payload
    std::uint64_t dropped_foreign = 0;      // not from the server's address
    std::uint64_t send_losses = 0;          // a send the socket refused for now (no buffer
                                            // space, too large): lost, QUIC resends it
    std::uint64_t receive_retries = 0;      // a receive that failed for now and was retried
    std::uint64_t inbound_stalls = 0;       // times OpenSSL's inbound buffer was full
    std::uint64_t receive_submissions = 0;  // receives put on the ring (a multishot one
                                            // takes many datagrams)
    std::uint64_t segmented_sends = 0;      // sends that carried several datagrams
    std::uint64_t segmented_refused = 0;    // such sends the kernel refused: their datagrams
                                            // went one by one, and so do all later ones
};

namespace detail {
struct DatagramPumpState;
}

// One QUIC connection's datagrams on the completion runtime: a UDP socket whose receives
// and sends complete on the ring, and a hand-off between it and the QUIC stack: a datagram
// BIO pair for OpenSSL's, or two queues of datagrams for an engine that reads and writes
// whole datagrams itself (ngtcp2's). What follows says "OpenSSL" and "the pair" for the
// stack and its side of the hand-off, either way. Two tasks on the runtime keep it going
// for the pump's whole life:
// - the receiver keeps a multishot receive on the ring, with a set of provided buffers,
//   and writes every datagram from the server that arrived into the pair before the
//   engine's next round of events (where the kernel has no multishot receives, one
//   receive at a time). While OpenSSL's side is full it holds the datagram (and takes
//   nothing more, leaving the rest to the socket's own buffer) until OpenSSL has run;
// - the sender settles the ring sends of what OpenSSL wrote into the pair, oldest first.
//   flush_outgoing puts new datagrams on the ring behind those already there, so they
//   leave with the runtime's next look at the ring, or at once when no datagram came in
//   since the previous flush (a request's, typically); behind a send of several
//   datagrams they wait until it has settled. Runs of datagrams of one size go out as
//   one send each, cut apart by the kernel (UDP segmentation offload), where it has
//   that; if it refuses such a send, its datagrams go one by one, in their order, and so
//   does everything after.
// Receive buffers belong to their ring operation, so a receive abandoned at any point
// never touches freed memory. A send or receive error the socket will not get over
// (unreachable network, refused by a filter, broken socket) ends the pump: failure()
// holds it, the pair is cut so OpenSSL's connection fails at its next step, and waiters
// are woken once.
//
// All calls come from the thread that drives the runtime.
class DatagramPump {
  public:
    // OpenSSL's side of the pair holds this much: several round trips' worth of
    // datagrams at the usual sizes, and always at least one of the largest.
    static constexpr std::size_t kPairBufferBytes = 256 * 1024;

    enum class ReceiveMode {
        Many,        // a multishot receive where the kernel has it
        OneAtATime,  // one receive on the ring at a time
    };

    enum class Handoff {
        BioPair,  // OpenSSL's QUIC stack: take_ssl_bio
        Queues,   // take_received, reserve_outgoing and commit_outgoing
    };

    // Binds a UDP socket to the unspecified address of the server's family ("0.0.0.0:0"
    // or "[::]:0"), builds the hand-off and starts both tasks on `runtime`. Failures are
    // the socket's or OpenSSL's text.
    static std::expected<DatagramPump, std::string> open(runtime::CompletionRuntime& runtime,
                                                         const runtime::SocketAddress& server,
                                                         ReceiveMode mode = ReceiveMode::Many,
                                                         Handoff handoff = Handoff::BioPair);

    DatagramPump(DatagramPump&& other) noexcept;
    DatagramPump& operator=(DatagramPump&& other) noexcept;
    DatagramPump(const DatagramPump&) = delete;
    DatagramPump& operator=(const DatagramPump&) = delete;
    // Stops receiving (an unfinished receive is cancelled on the ring); what OpenSSL
    // queued before is still sent, for a second at most, so a connection's last
    // datagrams (its close) leave. The socket is closed after that.
    ~DatagramPump();

    // OpenSSL's half of the pair, with a new reference for the caller (SSL_set_bio takes
    // it over). Its capabilities are set: it honours addresses in both directions.
    BIO* take_ssl_bio() const;

    // The queue hand-off. Each queue holds kPairBufferBytes, as each side of the pair does
    // (and always one datagram); what is on the ring is out of the outgoing one.
    //
    // Moves up to `most` received datagrams, oldest first, into `batch`, whose earlier
    // datagrams go back to the pump for reuse. Returns how many.
    std::size_t take_received(std::vector<std::vector<std::byte>>& batch, std::size_t most);
    // Room for the next datagram to send, `capacity` bytes. A full outgoing queue is
    // flushed first; nothing while it stays full (the next wait_for_network ends once
    // datagrams have left it) or after a failure.
    std::optional<std::span<std::byte>> reserve_outgoing(std::size_t capacity);
    // Queues the first `length` bytes of the room reserve_outgoing gave (0: nothing) for
    // the next flush_outgoing.
    void commit_outgoing(std::size_t length);

    // Call after every call into OpenSSL: starts sending what it queued, and lets a
    // receiver that found OpenSSL's side full try again.
    void flush_outgoing();

    // Returns when datagrams wait for OpenSSL, `until` passes, wake() was called since
    // the last wait ended, or the pump has just failed. May return early. Destroying the
    // suspended wait leaves the pump as it was.
    runtime::Task<void> wait_for_network(runtime::Instant until);

    void wake();

    // True while datagrams OpenSSL queued have not yet left through the socket.
    bool sending() const;
    // Returns when nothing is left to send (or the pump failed) or `until` passes: a
    // closing connection waits here for its last datagrams.
    runtime::Task<void> wait_until_sent(runtime::Instant until);

    // True while datagrams the ring delivered wait in the pair for OpenSSL to read them.
    bool inbound_waiting() const;
    // True while the ring holds completions (received datagrams among them, perhaps) that
    // the runtime has not collected yet.
    bool completions_waiting() const;

    // The socket error that ended the pump, if any.
    std::optional<std::error_code> failure() const;
    DatagramPumpStats stats() const;
    std::expected<runtime::SocketAddress, std::error_code> local_address() const;
    int native_handle() const noexcept;

  private:
    explicit DatagramPump(std::shared_ptr<detail::DatagramPumpState> state) noexcept;
    void stop() noexcept;

    std::shared_ptr<detail::DatagramPumpState> state_;
};

}  // namespace quorvelin::core
