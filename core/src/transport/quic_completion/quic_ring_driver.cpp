#include "quorvelin/core/transport/quic_completion/quic_ring_driver.hpp"

namespace quorvelin::core {

std::expected<std::unique_ptr<QuicRingDriver>, std::string> QuicRingDriver::bind_for(
    runtime::CompletionRuntime& runtime, const runtime::SocketAddress& peer) {
    auto pump = DatagramPump::open(runtime, peer);
    if (!pump) {
        return std::unexpected(std::move(pump.error()));
    }
    return std::unique_ptr<QuicRingDriver>(new QuicRingDriver(std::move(*pump)));
}

std::expected<void, std::string> QuicRingDriver::attach(SSL& connection) {
    // One BIO as both directions: SSL_set_bio takes over this single reference.
    BIO* network = pump_.take_ssl_bio();
    SSL_set_bio(&connection, network, network);
    return {};
}

bool QuicRingDriver::input_may_wait() {
    // Nothing handed over since a round left the pair empty: nothing waits in it.
    if (pump_.stats().received == handed_ && !left_waiting_) {
        return false;
    }
    return pump_.inbound_waiting();
}

bool QuicRingDriver::input_taken() {
    // Datagrams handed over since the last call, or left in the pair then, may have been
    // read since; the rounds read a bounded batch, so a pair that still holds some is
    // news for the next round too. A pair that was empty then and got nothing since is
    // empty still.
    const std::uint64_t handed = pump_.stats().received;
    const bool taken = handed != handed_ || left_waiting_;
    handed_ = handed;
    left_waiting_ = taken && pump_.inbound_waiting();
    return taken;
}

}  // namespace quorvelin::core
