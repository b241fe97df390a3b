#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "quorvelin/core/transport/quic/quic_network_driver.hpp"
#include "quorvelin/runtime/socket_address.hpp"

namespace quorvelin::core {

// The network of a connection on ngtcp2, which reads and writes whole datagrams itself:
// batches taken from the runtime's receive queue, and room for each datagram to send.
// Each runtime has one (readiness: the socket read and written in batches; completion: the
// ring's datagram pump), so one engine runs on both.
class Ngtcp2Driver : public QuicDriver {
  public:
    // Datagrams per batch each way.
    static constexpr std::size_t kBatch = 16;
    // The largest datagram received whole; the engine asks the server for no larger ones.
    static constexpr std::size_t kReceiveSize = 2048;
    // Room for each datagram sent: above what ngtcp2 writes by default (1452 bytes).
    static constexpr std::size_t kSendSize = 1500;

    virtual std::expected<runtime::SocketAddress, std::error_code> local_address() const = 0;

    // Takes up to kBatch waiting datagrams without waiting; received(i) holds them until
    // the next call. 0 when none wait (or the network failed: network_failure says so).
    virtual std::size_t receive() = 0;
    virtual std::span<const std::uint8_t> received(std::size_t index) const = 0;

    // Room for the next datagram to send (kSendSize bytes); nothing while the datagrams
    // already queued wait for the socket (the driver wakes the engine once they leave).
    // commit_send(length) queues what was written there.
    virtual std::optional<std::span<std::uint8_t>> send_buffer() = 0;
    virtual void commit_send(std::size_t length) = 0;
    // Starts sending what is queued, as far as the socket takes it. Whether all of it is
    // on its way: what the driver keeps after its owner is gone still leaves.
    virtual bool flush() = 0;
};

}  // namespace quorvelin::core
