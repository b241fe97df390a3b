#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "../quic_side.hpp"
#include "../socket_util.hpp"
#include "../tls_context.hpp"
#include "quorvelin/testserver/certificates.hpp"
#include "quorvelin/testserver/server_core.hpp"

namespace quorvelin::testserver {

// QUIC on loopback through ngtcp2, with the same TLS context and the same plans, faults
// and log as the OpenSSL listener; one thread drives every connection from its sockets.
class Ngtcp2Listener final : public QuicSide {
  public:
    // `idle_timeout` zero: 30 s, as the OpenSSL listener's default.
    static std::expected<std::unique_ptr<Ngtcp2Listener>, std::string> start(
        ServerCore& core, const CertificateSet& certificates, std::uint16_t port,
        std::chrono::milliseconds idle_timeout);
    ~Ngtcp2Listener() override;
    Ngtcp2Listener(const Ngtcp2Listener&) = delete;
    Ngtcp2Listener& operator=(const Ngtcp2Listener&) = delete;

    std::uint16_t port() const override { return port_; }
    std::chrono::nanoseconds thread_cpu() const override { return thread_cpu_time(thread_); }
    QuicConnectionCounts connections() const override;
    std::optional<QuicDatagramCounts> datagrams() const override;

    struct PublishedCounts {
        std::atomic<std::size_t> handshaking{0};
        std::atomic<std::size_t> open{0};
        std::atomic<std::size_t> plans{0};
        std::atomic<std::uint64_t> received{0};
        std::atomic<std::uint64_t> sent{0};
    };

  private:
    Ngtcp2Listener(ServerCore& core, StopSignal stop, LoopbackSockets sockets);
    void run();

    ServerCore& core_;
    StopSignal stop_;
    LoopbackSockets sockets_;
    std::uint16_t port_;
    std::chrono::milliseconds idle_timeout_{0};
    // The plan of each SSL is attached to it before its handshake starts.
    PlanLookup lookup_;
    SslCtxPtr context_;
    UniqueFd timer_;      // the loop's next deadline
    UniqueFd readiness_;  // epoll over the stop signal, the timer and the sockets
    PublishedCounts counts_;
    std::thread thread_;
};

}  // namespace quorvelin::testserver
