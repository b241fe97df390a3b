#include "quorvelin/core/transport/quic_readiness/quic_readiness_transport.hpp"

#include "quorvelin/core/transport/ngtcp2/ngtcp2_engine.hpp"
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

// The engine of `kind` on a new socket of `runtime` (EndpointInitialization, then
// ConnectionInitialization).
std::expected<std::shared_ptr<QuicEngine>, ClientError> new_readiness_engine(
    const QuicBackend& backend, QuicEngineKind kind, SSL_CTX& context,
    runtime::ReadinessRuntime& runtime, const ConnectionOpenRequest& request) {
    const auto endpoint_failure = [&](std::error_code error) {
        return client_error_from_transport_failure(transport_failure_from_error(
            backend.backend, Operation::EndpointInitialization, error));
    };
    if (kind == QuicEngineKind::Ngtcp2) {
        auto driver = Ngtcp2SocketDriver::bind_for(runtime, request.server_address);
        if (!driver) {
            return std::unexpected(endpoint_failure(driver.error()));
        }
        auto engine = Ngtcp2Engine::create(context, request.server_name, std::move(*driver),
                                           request.server_address);
        if (!engine) {
            return std::unexpected(
                quic_failure(backend, Operation::ConnectionInitialization, engine.error()));
        }
        return std::shared_ptr<QuicEngine>(std::move(*engine));
    }
    auto driver = QuicSocketDriver::bind_for(runtime, request.server_address);
    if (!driver) {
        return std::unexpected(endpoint_failure(driver.error()));
    }
    return new_quic_engine(backend, context, request.server_name, std::move(*driver),
                           request.server_address);
}

}  // namespace

runtime::Task<std::expected<OpenedConnection, ClientError>> QuicReadinessTransport::open_connection(
    ConnectionOpenRequest request) const {
    const QuicBackend& backend = QUIC_READINESS_BACKEND;
    runtime::ReadinessRuntime* runtime = runtime::ReadinessRuntime::current();
    if (runtime == nullptr) {
        co_return std::unexpected(require_quic_runtime(backend).error());
    }
    auto context = quic_client_context(backend, request.tls, engine_);
    if (!context) {
        co_return std::unexpected(std::move(context.error()));
    }
    auto engine = new_readiness_engine(backend, engine_, **context, *runtime, request);
    if (!engine) {
        co_return std::unexpected(std::move(engine.error()));
    }
    HandshakeUnderway underway(*engine, *runtime);
    // The connect timeout bounds the handshake.
    auto protocol =
        co_await runtime::with_timeout(request.timeout, complete_quic_handshake(backend, *engine));
    if (!protocol) {
        co_return std::unexpected(client_error_from_transport_failure(transport_failure_timeout(
            backend.backend, Operation::ConnectionSetup, request.timeout)));
    }
    if (!*protocol) {
        co_return std::unexpected(std::move(protocol->error()));
    }
    (*engine)->start(*runtime);
    underway.succeeded();
    OpenedConnection opened{
        .connection = std::make_shared<QuicReadinessConnection>(
            backend, *engine, std::move(request.budget), request.max_in_flight, **protocol),
        .negotiated_alpn = std::move(**protocol),
    };
    co_return opened;
}

}  // namespace quorvelin::core
