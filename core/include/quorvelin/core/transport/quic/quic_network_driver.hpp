#pragma once

#include <openssl/ssl.h>

#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// How one QUIC connection's datagrams reach the network: the only part of a QUIC
// connection that depends on the runtime driving it. The connection engine owns its
// driver and calls it from the runtime's thread only, so an implementation needs no locks.
// On OpenSSL's stack (openssl_quic_engine.hpp):
//
// The engine's loop, which every implementation must keep working:
//
//     attach(connection)                        once, before the handshake starts
//     loop:
//         SSL_handle_events / SSL_connect / SSL_read_ex / SSL_write_ex ...
//         flush_outgoing()                      after every round of events and close step
//         co_await wait_for_network(next event) when nothing can progress
//
// Only SSL_handle_events (and the close) touch the network: the connection handles its
// events explicitly, so the other calls queue nothing to flush.
//
// - Readiness runtime: OpenSSL owns the UDP socket (a datagram BIO on the fd, behind a
//   filter that notes whether a receive emptied the socket); `flush_outgoing` has
//   nothing to do and `wait_for_network` is fd readiness once the socket is empty.
// - Completion runtime: the ring receives datagrams and writes them into the network
//   end of a datagram BIO pair; `flush_outgoing` drains the other direction into ring
//   sends.

// The runtime's side of a QUIC connection's network, whichever engine carries its
// datagrams: waiting for them and for the engine's timers, and what the engine may ask of
// the socket without waiting. Called from the runtime's thread only.
class QuicDriver {
  public:
    virtual ~QuicDriver() = default;

    // Suspends until datagrams may be waiting for the engine, `until` passes, or wake() was
    // called since the previous wait ended (a wake is remembered). May return early; the
    // engine handles events and asks again. Destroying the suspended wait must leave the
    // driver ready for the next one.
    virtual runtime::Task<void> wait_for_network(runtime::Instant until) = 0;

    // Ends the current (or the next) wait_for_network early: the engine has something
    // new to send or its next timeout changed.
    virtual void wake() = 0;

    // The socket error that ended the network for good, if one did (a driver that carries
    // the datagrams itself sees it; the engine only sees its network cut off). The engine
    // reports it in place of its own text.
    virtual std::optional<std::error_code> network_failure() const { return std::nullopt; }

    // Whether datagrams may have arrived that the engine has not read yet: false only when
    // the driver knows there are none (what arrives at this very moment aside). A driver
    // may note what the look found for its next receive.
    virtual bool input_may_wait() { return true; }
    // Whether datagrams may have arrived that only a turn of the runtime's loop hands to
    // the driver.
    virtual bool input_needs_turn() const { return false; }
    // Whether the engine may have read datagrams since the previous call: false only when
    // the driver knows it read none. The engine wakes the tasks waiting on the connection
    // after a round only when the peer (or a timer, or the connection's end) may have
    // changed something for them.
    virtual bool input_taken() { return true; }
};

// The network of a connection on OpenSSL's QUIC stack, which reads and writes datagrams
// through BIOs the driver provides.
class QuicNetworkDriver : public QuicDriver {
  public:
    // Gives OpenSSL the network side of `connection` (SSL_set_bio and whatever the
    // network BIO needs); the engine sets the peer address itself. Called once, before
    // the handshake. A failure is reported as the connection's initialisation error.
    virtual std::expected<void, std::string> attach(SSL& connection) = 0;

    // Hands what OpenSSL queued for sending to the network, without waiting. Datagrams
    // that cannot be sent now are dropped or kept for later as the implementation likes:
    // QUIC recovers lost datagrams.
    virtual void flush_outgoing() = 0;
};

}  // namespace quorvelin::core
