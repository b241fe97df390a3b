#include "quorvelin/core/transport/quic_readiness/quic_readiness_transport.hpp"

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

runtime::Task<std::expected<OpenedConnection, ClientError>> QuicReadinessTransport::open_connection(
    ConnectionOpenRequest request) const {
    const QuicBackend& backend = QUIC_READINESS_BACKEND;
    runtime::ReadinessRuntime* runtime = runtime::ReadinessRuntime::current();
    if (runtime == nullptr) {
        co_return std::unexpected(require_quic_runtime(backend).error());
    }
    auto context = quic_client_context(backend, request.tls);
    if (!context) {
        co_return std::unexpected(std::move(context.error()));
    }
    auto driver = QuicSocketDriver::bind_for(*runtime, request.server_address);
    if (!driver) {
        co_return std::unexpected(client_error_from_transport_failure(transport_failure_from_error(
            backend.backend, Operation::EndpointInitialization, driver.error())));
    }
    auto engine = new_quic_engine(backend, **context, request.server_name, std::move(*driver),
                                  request.server_address);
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
