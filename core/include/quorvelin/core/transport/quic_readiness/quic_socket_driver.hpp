#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "quorvelin/core/transport/quic/quic_network_driver.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/socket_address.hpp"

namespace quorvelin::core {

// The readiness runtime's QUIC network: OpenSSL reads and writes the UDP socket itself
// (a datagram BIO on the descriptor, behind a filter of ours that watches its receives);
// the driver only waits for the socket's readiness.
class QuicSocketDriver final : public QuicNetworkDriver {
  public:
    // A non-blocking UDP socket bound to the unspecified address of `peer`'s family,
    // port 0, connected to `peer` and registered with `runtime`.
    static std::expected<std::unique_ptr<QuicSocketDriver>, std::error_code> bind_for(
        runtime::ReadinessRuntime& runtime, const runtime::SocketAddress& peer);

    std::expected<void, std::string> attach(SSL& connection) override;
    void flush_outgoing() override {}
    runtime::Task<void> wait_for_network(runtime::Instant until) override;
    void wake() override;
    // False once a receive found the socket empty and the runtime has looked at it since
    // without an event; otherwise one look at the socket without taking anything.
    bool input_may_wait() override;
    bool input_taken() override { return std::exchange(taken_, false); }

    std::expected<runtime::SocketAddress, std::error_code> local_address() const;

  private:
    struct BioMethodDeleter {
        void operator()(BIO_METHOD* method) const noexcept { BIO_meth_free(method); }
    };

    explicit QuicSocketDriver(runtime::readiness::RegisteredFd socket) noexcept
        : socket_(std::move(socket)) {}
    static int receive_through(BIO* filter, BIO_MSG* messages, std::size_t stride,
                               std::size_t count, std::uint64_t flags, std::size_t* received);
    class NetworkWait;

    runtime::readiness::RegisteredFd socket_;
    // A wake while no wait was suspended, kept for the next one.
    bool woken_ = false;
    // The suspended wait's wake node, while there is one.
    runtime::ReadyNode* waiting_ = nullptr;
    runtime::Scheduler* waiting_on_ = nullptr;
    // The filter's method: the filter lives in the connection, which the engine frees
    // before the driver.
    std::unique_ptr<BIO_METHOD, BioMethodDeleter> filter_method_;
    SSL* connection_ = nullptr;  // set by attach; owned by the engine
    // The registration is edge-triggered: a new edge comes only once a receive has found
    // the socket empty. OpenSSL takes a bounded batch per round, so after an edge, and
    // until one of its receives stops short of its batch, datagrams may still wait.
    bool drained_ = false;
    // The runtime's count of looks at its descriptors when OpenSSL's last receive found
    // the socket empty; nothing while it did not, once an edge said datagrams arrived, or
    // once a look found datagrams. While it is set and no edge has come, a receive would
    // find only what arrived after that receive, which the next edge brings: receives
    // are answered without a system call.
    std::optional<std::uint64_t> emptied_at_;
    // A receive of OpenSSL's took datagrams since input_taken last asked.
    bool taken_ = false;
};

}  // namespace quorvelin::core
