/*
 * Opens QUIC connections on the current completion runtime. The open first obtains a TLS context,
 * then runs binding, engine creation and handshake as one coroutine under a single timeout. That
 * coroutine hands back the started engine together with the negotiated protocol, and the
 * connection object is built from the two. A step that fails ends the open with a ClientError.
 */
#include "quorvelin/core/transport/quic_completion/quic_completion_transport.hpp"

#include "quorvelin/core/transport/quic/quic_connect.hpp"
#include "quorvelin/core/transport/quic_completion/ngtcp2_ring_driver.hpp"
#include "quorvelin/core/transport/quic_completion/quic_ring_driver.hpp"
#include "quorvelin/core/transport/transport_failure.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/timed.hpp"

namespace quorvelin::core {
namespace {

bool completion_runtime_active() noexcept {
    return runtime::CompletionRuntime::current() != nullptr;
}

struct ConnectedQuic {
    std::shared_ptr<QuicEngine> engine;
    std::vector<std::uint8_t> protocol;
};

// A new socket and its pump on `runtime` for the engine of `kind` (EndpointInitialization).
std::expected<BoundQuicDriver, ClientError> bind_ring_driver(const QuicBackend& backend,
                                                             QuicEngineKind kind,
                                                             runtime::CompletionRuntime& runtime,
                                                             const runtime::SocketAddress& server) {
    // Generic because the two bind_for calls return different driver types; either one ends up in
    // the same BoundQuicDriver, and a bind error's text becomes a ClientError.
    const auto bound = [&](auto driver) -> std::expected<BoundQuicDriver, ClientError> {
        if (!driver) {
            return std::unexpected(client_error_from_transport_failure(transport_failure_from_text(
                backend.backend, Operation::EndpointInitialization, driver.error())));
        }
        return BoundQuicDriver(std::move(*driver));
    };
    if (kind == QuicEngineKind::Ngtcp2) {
        return bound(Ngtcp2RingDriver::bind_for(runtime, server));
    }
    return bound(QuicRingDriver::bind_for(runtime, server));
}

// Everything of the open that its one timer covers; abandoning it closes the half-open
// connection, whose background task then sends the close and releases the socket.
runtime::Task<std::expected<ConnectedQuic, ClientError>> connect_quic(
    runtime::CompletionRuntime& runtime, QuicEngineKind kind, SSL_CTX& context,
    const ConnectionOpenRequest& request) {
    const QuicBackend& backend = QUIC_COMPLETION_BACKEND;
    auto driver = bind_ring_driver(backend, kind, runtime, request.server_address);
    if (!driver) {
        co_return std::unexpected(std::move(driver.error()));
    }
    auto engine = new_quic_engine(backend, context, request.server_name, std::move(*driver),
                                  request.server_address);
    if (!engine) {
        co_return std::unexpected(std::move(engine.error()));
    }
    // Declared after the engine, so it is destroyed before it. An error return, or the timeout
    // dropping this coroutine during the handshake, destroys it without succeeded() having been
    // called.
    HandshakeUnderway underway(*engine, runtime);
    auto protocol = co_await complete_quic_handshake(backend, *engine);
    if (!protocol) {
        co_return std::unexpected(std::move(protocol.error()));
    }
    (*engine)->start(runtime);
    // Called only after start(), so an exit before this point still counts as an unfinished
    // handshake, and before the return below moves the engine out while this guard is still alive.
    underway.succeeded();
    co_return ConnectedQuic{std::move(*engine), std::move(*protocol)};
}

}  // namespace

const QuicBackend QUIC_COMPLETION_BACKEND{
    .backend = TransportBackend::QuicCompletion,
    .runtime_required = "QUIC transport requires an active completion runtime",
    .runtime_active = completion_runtime_active,
};

std::expected<void, ClientError> QuicCompletionTransport::require_runtime() const {
    return require_quic_runtime(QUIC_COMPLETION_BACKEND);
}

runtime::Task<std::expected<OpenedConnection, ClientError>>
QuicCompletionTransport::open_connection(ConnectionOpenRequest request) const {
    const QuicBackend& backend = QUIC_COMPLETION_BACKEND;
    runtime::CompletionRuntime* runtime = runtime::CompletionRuntime::current();
    if (runtime == nullptr) {
        // current() was just null, which is the condition runtime_active tests, so the result is
        // taken to hold an error; error() may only be read in that case.
        co_return std::unexpected(require_quic_runtime(backend).error());
    }
    auto context = quic_client_context(backend, request.tls, engine_);
    if (!context) {
        co_return std::unexpected(std::move(context.error()));
    }
    // connect_quic takes the context and the request by reference. Both live in this coroutine's
    // frame, which stays suspended here until the timed task is finished or dropped.
    auto connected = co_await runtime::with_timeout(
        request.timeout, connect_quic(*runtime, engine_, **context, request));
    // Two layers of result: an empty outer one means the time ran out, while the inner one carries
    // connect_quic's own success or error.
    if (!connected) {
        co_return std::unexpected(client_error_from_transport_failure(transport_failure_timeout(
            backend.backend, Operation::ConnectionSetup, request.timeout)));
    }
    if (!*connected) {
        co_return std::unexpected(std::move(connected->error()));
    }
    // Members are initialized in the order written, so the connection reads the protocol before
    // negotiated_alpn moves it away. Swapping the two would pass on a moved-from value.
    OpenedConnection opened{
        .connection = std::make_shared<QuicCompletionConnection>(
            backend, (*connected)->engine, std::move(request.budget), request.max_in_flight,
            (*connected)->protocol),
        .negotiated_alpn = std::move((*connected)->protocol),
    };
    co_return opened;
}

}  // namespace quorvelin::core
