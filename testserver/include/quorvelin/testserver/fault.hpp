#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvelin/testserver/event_log.hpp"
#include "quorvelin/testserver/request.hpp"

namespace quorvelin::testserver {

// Which requests a fault applies to; every given field must match.
struct RequestMatch {
    std::optional<Transport> transport{};
    std::optional<std::uint64_t> connection{};  // connection number, as in the event log
    std::optional<Opcode> opcode{};
    std::optional<std::uint64_t> request_number{};  // server-wide ordinal, as in the event log
    std::optional<Bytes> key{};                     // item ID, or NAMESPACE_OPEN name
};

// How the response header is damaged.
enum class HeaderFault : std::uint8_t {
    None,
    NonCanonicalRequestId,      // request ID in the 9-byte long form
    NonCanonicalPayloadLength,  // payload length in the 9-byte long form
    OversizedPayloadLength,     // header announces 64 MiB + 1 and nothing follows
    ShortBody,                  // header announces one byte more than is sent
};

// How the exchange ends early. "Close" closes the connection (TLS close_notify
// and FIN, or a QUIC CONNECTION_CLOSE); "reset" sends a TCP RST or resets the
// QUIC stream; "finish" ends the QUIC stream normally (FIN; on TCP it closes like
// "close"). "Drop" goes away as a crashed or restarted server does: a bare FIN with
// no close_notify on TCP; on QUIC, which has no bare close, a CONNECTION_CLOSE sent
// at once, in the same pass as the step before it.
enum class Cut : std::uint8_t {
    None,
    CloseAfterRequest,
    ResetAfterRequest,
    CloseMidReply,
    ResetMidReply,
    FinishMidReply,
    DropAfterRequest,
    DropMidReply,
    DropAfterReply,  // the whole reply, then the drop
    // The whole reply, then the close; on QUIC once the reply has left, without waiting for
    // its acknowledgement (as a server ending an idle connection does).
    CloseAfterReply,
    ResetAfterReply,  // the whole reply, then the reset
    // QUIC: the whole reply, then the server drops the stream and keeps the connection: it
    // resets its sending part (`reset_code`) and stops the client's (STOP_SENDING, code 0:
    // OpenSSL sends no other for a dropped stream). On TCP, which has no streams, a reset.
    StopAfterReply,
};

struct RequestFault {
    RequestMatch match{};
    std::size_t times = 1;  // how many requests it applies to; 0 for all

    std::optional<std::uint8_t> status{};  // any byte, also ones outside the status list
    std::optional<Bytes> payload{};
    std::optional<std::uint64_t> request_id{};
    HeaderFault header = HeaderFault::None;

    std::chrono::milliseconds delay_before_header{0};
    std::chrono::milliseconds delay_mid_header{0};  // after the status byte
    std::chrono::milliseconds delay_mid_body{0};    // after the header and half the payload
    std::chrono::milliseconds delay_before_cut{0};  // after the whole reply, before its cut
    bool no_reply = false;

    Cut cut = Cut::None;
    std::uint64_t reset_code = 0;  // QUIC stream reset or connection close code
    bool apply_mutation = true;
    bool stop_reading = false;  // read nothing more from this connection or stream
};

enum class HandshakeFault : std::uint8_t { None, Refuse, Stall };
enum class AlpnFault : std::uint8_t { Normal, NoAlpn, WrongAlpn };

struct ConnectionFault {
    std::optional<Transport> transport{};
    std::optional<std::uint64_t> connection{};
    std::size_t times = 1;

    HandshakeFault handshake = HandshakeFault::None;
    AlpnFault alpn = AlpnFault::Normal;
    bool stop_reading = false;        // accept the connection, never read a request
    bool open_server_stream = false;  // QUIC: open a bidirectional stream to the client
    // QUIC: refuse every stream the client opens (STOP_SENDING and RESET_STREAM with
    // `refuse_code`); the server never reads them, so no request is logged.
    bool refuse_streams = false;
    std::uint64_t refuse_code = 0;
    // Finish the handshake, then close at once, reading nothing (TLS close_notify and FIN, or
    // a QUIC CONNECTION_CLOSE): a server that takes connections and drops them.
    bool close_after_handshake = false;
};

// Scripted faults, consumed in the order they were added. Thread-safe.
class FaultScript {
  public:
    void add(RequestFault fault);
    void add(ConnectionFault fault);
    void clear();

    std::optional<RequestFault> take(const Request& request, Transport transport,
                                     std::uint64_t connection, std::uint64_t request_number);
    std::optional<ConnectionFault> take(Transport transport, std::uint64_t connection);

  private:
    struct Armed {
        RequestFault fault;
        std::size_t used = 0;
    };
    struct ArmedConnection {
        ConnectionFault fault;
        std::size_t used = 0;
    };

    std::mutex mutex_;
    std::vector<Armed> request_faults_;
    std::vector<ArmedConnection> connection_faults_;
};

}  // namespace quorvelin::testserver
