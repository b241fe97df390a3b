/*
 * Feeds an ngtcp2 engine from a datagram pump: received datagrams move from the pump into a batch
 * that is read as byte views, and outgoing ones are written into room reserved in the pump.
 */
#include "quorvelin/core/transport/quic_completion/ngtcp2_ring_driver.hpp"

namespace quorvelin::core {

std::expected<std::unique_ptr<Ngtcp2RingDriver>, std::string> Ngtcp2RingDriver::bind_for(
    runtime::CompletionRuntime& runtime, const runtime::SocketAddress& peer) {
    auto pump = DatagramPump::open(runtime, peer, DatagramPump::ReceiveMode::Many,
                                   DatagramPump::Handoff::Queues);
    if (!pump) {
        return std::unexpected(std::move(pump.error()));
    }
    return std::unique_ptr<Ngtcp2RingDriver>(new Ngtcp2RingDriver(std::move(*pump)));
}

std::size_t Ngtcp2RingDriver::receive() {
    const std::size_t count = pump_.take_received(batch_, kBatch);
    // Sticky: a receive that yields nothing leaves an earlier true in place.
    taken_ = taken_ || count > 0;
    return count;
}

// The view points into batch_, which the next receive() refills, so it must be used before then.
std::span<const std::uint8_t> Ngtcp2RingDriver::received(std::size_t index) const {
    const std::vector<std::byte>& datagram = batch_[index];
    return {reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()};
}

std::optional<std::span<std::uint8_t>> Ngtcp2RingDriver::send_buffer() {
    const auto room = pump_.reserve_outgoing(kSendSize);
    if (!room) {
        return std::nullopt;
    }
    return std::span(reinterpret_cast<std::uint8_t*>(room->data()), room->size());
}

}  // namespace quorvelin::core
