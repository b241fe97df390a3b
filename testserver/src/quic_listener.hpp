#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quic_side.hpp"
#include "quorvelin/testserver/certificates.hpp"
#include "quorvelin/testserver/server.hpp"
#include "quorvelin/testserver/server_core.hpp"
#include "socket_util.hpp"
#include "tls_context.hpp"

namespace quorvelin::testserver {

// QUIC on loopback through OpenSSL's server API, driven by one thread: every
// client bidirectional stream carries requests in sequence and is never finished
// by the server. OpenSSL 3.5 lets a client hold at most 100 bidirectional streams
// open at once and offers no setting to raise it; the count frees up as streams
// are reset or stopped.
class QuicListener final : public QuicSide {
  public:
    // `idle_timeout` zero keeps OpenSSL's default max_idle_timeout.
    static std::expected<std::unique_ptr<QuicListener>, std::string> start(
        ServerCore& core, const CertificateSet& certificates, std::uint16_t port,
        std::chrono::milliseconds idle_timeout);
    ~QuicListener() override;
    QuicListener(const QuicListener&) = delete;
    QuicListener& operator=(const QuicListener&) = delete;

    std::uint16_t port() const override { return port_; }
    std::chrono::nanoseconds thread_cpu() const override;
    QuicConnectionCounts connections() const override;

    // What the loop thread publishes of its connections after each sweep.
    struct PublishedCounts {
        std::atomic<std::size_t> handshaking{0};
        std::atomic<std::size_t> open{0};
        std::atomic<std::size_t> plans{0};
    };

  private:
    QuicListener(ServerCore& core, StopSignal stop, LoopbackSockets sockets);
    ConnectionPlan* plan_for(SSL* ssl);
    // The connection has gone: its plan goes with it.
    void release_plan(std::uint64_t id);
    void run();

    ServerCore& core_;
    StopSignal stop_;
    LoopbackSockets sockets_;
    std::uint16_t port_;
    PlanLookup lookup_;
    std::uint64_t idle_timeout_ms_ = 0;
    SslCtxPtr context_;
    std::vector<SslPtr> listeners_;
    // Plans of the connections held, by connection number; only the loop thread touches
    // them (handshake callbacks run inside its event processing).
    std::map<std::uint64_t, std::unique_ptr<ConnectionPlan>> plans_;
    PublishedCounts counts_;
    std::thread thread_;
};

}  // namespace quorvelin::testserver
