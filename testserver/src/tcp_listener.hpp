#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quorvelin/testserver/certificates.hpp"
#include "quorvelin/testserver/server_core.hpp"
#include "socket_util.hpp"
#include "tls_context.hpp"

namespace quorvelin::testserver {

// TLS 1.3 over TCP on loopback: an accepting thread, then one thread per
// connection that serves one request at a time, in the order they came.
class TcpListener {
  public:
    // `idle_timeout` zero: connections may idle for ever. `strict`: no byte of a request is
    // read before the reply to the one before it is written.
    static std::expected<std::unique_ptr<TcpListener>, std::string> start(
        ServerCore& core, const CertificateSet& certificates, std::uint16_t port,
        std::chrono::milliseconds idle_timeout, bool strict);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    struct Connection {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    TcpListener(ServerCore& core, StopSignal stop, LoopbackSockets sockets,
                std::chrono::milliseconds idle_timeout, bool strict);
    void accept_loop();
    void serve(UniqueFd fd, ConnectionPlan plan);
    void reap(bool all);

    ServerCore& core_;
    StopSignal stop_;
    LoopbackSockets sockets_;
    std::uint16_t port_;
    std::chrono::milliseconds idle_timeout_;
    bool strict_;
    PlanLookup lookup_;
    SslCtxPtr context_;
    std::mutex connections_mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::thread acceptor_;
};

}  // namespace quorvelin::testserver
