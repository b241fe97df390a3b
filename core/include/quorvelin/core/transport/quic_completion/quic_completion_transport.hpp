#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quorvelin/core/transport/quic/quic_connection.hpp"
#include "quorvelin/core/transport/transport.hpp"

namespace quorvelin::core {

// The completion runtime's QUIC backend: failures name QuicCompletion.
extern const QuicBackend QUIC_COMPLETION_BACKEND;

// A QUIC connection on the completion runtime; its datagrams go through the ring.
class QuicCompletionConnection final : public QuicConnection {
  public:
    using QuicConnection::QuicConnection;
};

// QUIC on the completion runtime (the native interface's transport), on either engine.
class QuicCompletionTransport final : public Transport {
  public:
    explicit QuicCompletionTransport(QuicEngineKind engine) noexcept : engine_(engine) {}

    std::expected<void, ClientError> require_runtime() const override;
    // One timer of the timeout covers binding the socket, creating the connection, the
    // handshake and the check that an ALPN protocol was negotiated; the connection's
    // background task is started only after all of them. The negotiated protocol is
    // never empty.
    runtime::Task<std::expected<OpenedConnection, ClientError>> open_connection(
        ConnectionOpenRequest request) const override;

    QuicEngineKind engine() const noexcept { return engine_; }

  private:
    QuicEngineKind engine_;
};

}  // namespace quorvelin::core
