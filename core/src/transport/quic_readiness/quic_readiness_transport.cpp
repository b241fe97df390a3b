/*
 * Opens QUIC connections on the current readiness runtime. The TLS context, the socket driver and
 * the engine are made in turn without suspending, each handed to the next step. Only the handshake
 * is awaited, and only it runs under the request's timeout. Once it completes, the engine is
 * started on the runtime and shared with the new connection object.
 */
#include "quorvelin/core/transport/quic_readiness/quic_readiness_transport.hpp"

#include "quorvelin/core/transport/ngtcp2/ngtcp2_socket_driver.hpp"
#include "quorvelin/core/transport/quic/quic_connect.hpp"
#include "quorvelin/core/transport/quic_readiness/quic_socket_driver.hpp"
#include "quorvelin/core/transport/transport_failure.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/timed.hpp"

namespace quorvelin::core {
namespace {

bool readiness_runtime_active() noexcept {
    return runtime::ReadinessRuntime::current() != nullptr;
}

}  // namespace

const QuicBackend QUIC_READINESS_BACKEND{
    .backend = TransportBackend::QuicReadiness,
    .runtime_required = "QUIC transport requires an active readiness runtime",
    .runtime_active = readiness_runtime_active,
};

std::expected<void, ClientError> QuicReadinessTransport::require_runtime() const {
    return require_quic_runtime(QUIC_READINESS_BACKEND);
}

namespace {

// A new socket of `runtime` for the engine of `kind` (EndpointInitialization).
std::expected<BoundQuicDriver, ClientError> bind_readiness_driver(
    const QuicBackend& backend, QuicEngineKind kind, runtime::ReadinessRuntime& runtime,
    const runtime::SocketAddress& server) {
    // Accepts the result of either bind_for, whose driver types differ, and converts a socket
    // error into a ClientError in one place.
    const auto bound = [&](auto driver) -> std::expected<BoundQuicDriver, ClientError> {
        if (!driver) {
            return std::unexpected(client_error_from_transport_failure(transport_failure_from_error(
                backend.backend, Operation::EndpointInitialization, driver.error())));
        }
        return BoundQuicDriver(std::move(*driver));
    };
    if (kind == QuicEngineKind::Ngtcp2) {
        return bound(Ngtcp2SocketDriver::bind_for(runtime, server));
    }
    return bound(QuicSocketDriver::bind_for(runtime, server));
}

}  // namespace

runtime::Task<std::expected<OpenedConnection, ClientError>> QuicReadinessTransport::open_connection(
    ConnectionOpenRequest request) const {
    const QuicBackend& backend = QUIC_READINESS_BACKEND;
    runtime::ReadinessRuntime* runtime = runtime::ReadinessRuntime::current();
    if (runtime == nullptr) {
        co_return std::unexpected(require_quic_runtime(backend).error());
    }
    // The same engine_ picks the TLS context here and the driver below, so the two belong to one
    // kind of engine.
    auto context = quic_client_context(backend, request.tls, engine_);
    if (!context) {
        co_return std::unexpected(std::move(context.error()));
    }
    auto driver = bind_readiness_driver(backend, engine_, *runtime, request.server_address);
    if (!driver) {
        co_return std::unexpected(std::move(driver.error()));
    }
    auto engine = new_quic_engine(backend, **context, request.server_name, std::move(*driver),
                                  request.server_address);
    if (!engine) {
        co_return std::unexpected(std::move(engine.error()));
    }
    // Lives across the await below: a timeout or a failed handshake returns without succeeded(),
    // and this guard is then destroyed before the engine, which was declared earlier.
    HandshakeUnderway underway(*engine, *runtime);
    // The connect timeout bounds the handshake.
    auto protocol =
        co_await runtime::with_timeout(request.timeout, complete_quic_handshake(backend, *engine));
    // No value here means the timeout expired; a handshake that failed by itself shows up in the
    // inner result, checked next.
    if (!protocol) {
        co_return std::unexpected(client_error_from_transport_failure(transport_failure_timeout(
            backend.backend, Operation::ConnectionSetup, request.timeout)));
    }
    if (!*protocol) {
        co_return std::unexpected(std::move(protocol->error()));
    }
    (*engine)->start(*runtime);
    // Set after start(), so that leaving any earlier still counts as an unfinished handshake.
    underway.succeeded();
    // The engine is copied rather than moved, so the local handle stays valid until the guard
    // above is gone. The protocol is read for the connection first and moved into negotiated_alpn
    // second, an order the member sequence guarantees.
    OpenedConnection opened{
        .connection = std::make_shared<QuicReadinessConnection>(
            backend, *engine, std::move(request.budget), request.max_in_flight, **protocol),
        .negotiated_alpn = std::move(**protocol),
    };
    co_return opened;
}

}  // namespace quorvelin::core
