#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quorvelin/core/transport/quic/quic_connection.hpp"
#include "quorvelin/core/transport/transport.hpp"

namespace quorvelin::core {

// The readiness runtime's QUIC backend: failures name QuicReadiness.
extern const QuicBackend QUIC_READINESS_BACKEND;

// A QUIC connection on the readiness runtime.
class QuicReadinessConnection final : public QuicConnection {
  public:
    using QuicConnection::QuicConnection;
};

// QUIC on the readiness runtime (the scripting host's transport).
class QuicReadinessTransport final : public Transport {
  public:
    explicit QuicReadinessTransport(QuicEngineKind engine) noexcept : engine_(engine) {}

    std::expected<void, ClientError> require_runtime() const override;
    // Binds a UDP socket to the unspecified address of the server's family, connects and
    // waits for the handshake under the timeout, then starts the connection's background
    // task. The negotiated protocol is never empty.
    runtime::Task<std::expected<OpenedConnection, ClientError>> open_connection(
        ConnectionOpenRequest request) const override;

    QuicEngineKind engine() const noexcept { return engine_; }

  private:
    QuicEngineKind engine_;
};

}  // namespace quorvelin::core
