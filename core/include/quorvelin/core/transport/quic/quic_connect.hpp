#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/core/transport/ngtcp2/ngtcp2_driver.hpp"
#include "quorvelin/core/transport/quic/quic_connection.hpp"
#include "quorvelin/core/transport/quic/quic_engine.hpp"
#include "quorvelin/core/transport/quic/quic_network_driver.hpp"
#include "quorvelin/runtime/scheduler.hpp"
#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// The steps of opening a QUIC connection that both runtimes share, in their order. Every
// failure is already the ClientError the open reports.

// A failure of one of the steps below, from its text.
ClientError quic_failure(const QuicBackend& backend, Operation operation, std::string_view text);

// The TLS policy check and the QUIC client context for `engine` (TlsInitialization).
std::expected<SslCtxPtr, ClientError> quic_client_context(const QuicBackend& backend,
                                                          TlsClientConfig& tls,
                                                          QuicEngineKind engine);

// A connection's network as its runtime bound it for one engine or the other.
using BoundQuicDriver =
    std::variant<std::unique_ptr<QuicNetworkDriver>, std::unique_ptr<Ngtcp2Driver>>;

// The engine on `driver`'s network, with the server name to verify: OpenSSL's stack on a
// QuicNetworkDriver, ngtcp2 on an Ngtcp2Driver (ConnectionInitialization). Both runtimes'
// connects build their engine here; `context` is quic_client_context's for that engine.
std::expected<std::shared_ptr<QuicEngine>, ClientError> new_quic_engine(
    const QuicBackend& backend, SSL_CTX& context, std::string_view server_name,
    BoundQuicDriver driver, const runtime::SocketAddress& server_address);

// Held from the engine's creation until its handshake has succeeded: an open that ends
// any other way (a failure, its timeout, its task destroyed) closes the half-open
// connection, so the server does not keep it until its idle timeout.
class HandshakeUnderway {
  public:
    HandshakeUnderway(std::shared_ptr<QuicEngine> engine, runtime::Scheduler& scheduler) noexcept
        : engine_(std::move(engine)), scheduler_(scheduler) {}
    HandshakeUnderway(const HandshakeUnderway&) = delete;
    HandshakeUnderway& operator=(const HandshakeUnderway&) = delete;
    ~HandshakeUnderway() {
        if (engine_) {
            engine_->abandon_handshake(scheduler_);
        }
    }
    void succeeded() noexcept { engine_.reset(); }

  private:
    std::shared_ptr<QuicEngine> engine_;
    runtime::Scheduler& scheduler_;
};

// The handshake and the presence of a negotiated ALPN protocol (Handshake). The caller
// bounds it with its timer.
runtime::Task<std::expected<std::vector<std::uint8_t>, ClientError>> complete_quic_handshake(
    const QuicBackend& backend, std::shared_ptr<QuicEngine> engine);

}  // namespace quorvelin::core
