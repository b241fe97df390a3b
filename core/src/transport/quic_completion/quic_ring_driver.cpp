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

}  // namespace quorvelin::core
