#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "quorvelin/core/transport/quic/quic_network_driver.hpp"
#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/socket_address.hpp"

namespace quorvelin::core {

// The readiness runtime's QUIC network: OpenSSL reads and writes the UDP socket itself
// (a datagram BIO on the descriptor); the driver only waits for the socket's readiness.
class QuicSocketDriver final : public QuicNetworkDriver {
  public:
    // A non-blocking UDP socket bound to the unspecified address of `peer`'s family,
    // port 0, registered with `runtime`.
    static std::expected<std::unique_ptr<QuicSocketDriver>, std::error_code> bind_for(
        runtime::ReadinessRuntime& runtime, const runtime::SocketAddress& peer);

    std::expected<void, std::string> attach(SSL& connection) override;
    void flush_outgoing() override {}
    runtime::Task<void> wait_for_network(runtime::Instant until) override;
    void wake() override { woken_.notify_one(); }

    std::expected<runtime::SocketAddress, std::error_code> local_address() const;

  private:
    explicit QuicSocketDriver(runtime::readiness::RegisteredFd socket) noexcept
        : socket_(std::move(socket)) {}
    runtime::Task<void> wait_for_socket(bool writable);
    runtime::Task<void> wait_for_io(bool wants_write);
    runtime::Task<void> wait_for_wake();

    runtime::readiness::RegisteredFd socket_;
    runtime::Notify woken_;
    SSL* connection_ = nullptr;  // set by attach; owned by the engine
};

}  // namespace quorvelin::core
