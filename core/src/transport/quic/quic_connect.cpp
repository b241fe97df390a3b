/*
 * Takes a QUIC client connection from TLS configuration to an agreed application protocol. The
 * steps run in order: a policy-checked TLS context for the chosen engine, an engine built over
 * that context and a bound driver, then the handshake, which yields the ALPN bytes. Each step
 * returns either its product or a ClientError made from the backend and the operation that failed,
 * so a caller can stop at the first error.
 */
#include "quorvelin/core/transport/quic/quic_connect.hpp"

#include "quorvelin/core/tls/ssl_context_factory.hpp"
#include "quorvelin/core/tls/tls_policy.hpp"
#include "quorvelin/core/transport/ngtcp2/ngtcp2_engine.hpp"
#include "quorvelin/core/transport/quic/openssl_quic_engine.hpp"
#include "quorvelin/core/transport/transport_failure.hpp"

namespace quorvelin::core {
namespace {

constexpr std::string_view NO_ALPN = "server did not negotiate an ALPN protocol";

// QUIC carries a TLS alert as the transport error 0x100 plus the alert. A client sends
// no_application_protocol only when the server selected no protocol.
constexpr std::uint64_t NO_APPLICATION_PROTOCOL_ERROR = 0x100 + SSL_AD_NO_APPLICATION_PROTOCOL;

// All three conditions matter: the same number in a close from the peer, or in an application
// close, has another meaning. The alert is 120, so the code compared is 0x100 + 120 = 0x178.
bool aborted_for_missing_alpn(const QuicEngine& engine) {
    const auto info = engine.close_info();
    return info && info->local && info->transport &&
           info->error_code == NO_APPLICATION_PROTOCOL_ERROR;
}

// The QUIC client's own text of a Tls error; the display text of anything else.
std::string quic_client_text(const ClientError& error) {
    if (const auto* tls = error.get_if<client_errors::Tls>()) {
        return tls->message;
    }
    return fmt_client_error(error);
}

}  // namespace

ClientError quic_failure(const QuicBackend& backend, Operation operation, std::string_view text) {
    return client_error_from_transport_failure(
        transport_failure_from_text(backend.backend, operation, text));
}

std::expected<SslCtxPtr, ClientError> quic_client_context(const QuicBackend& backend,
                                                          TlsClientConfig& tls,
                                                          QuicEngineKind engine) {
    // The policy runs before the context is built, so a refused configuration never reaches
    // create_ssl_context.
    if (auto policy = enforce_tls_policy(tls); !policy) {
        return std::unexpected(client_error_from_transport_failure(transport_failure_from_error(
            backend.backend, Operation::TlsInitialization, std::move(policy.error()))));
    }
    // The ngtcp2 engine needs a context set up for QUIC TLS callbacks; a context made for one
    // engine kind is not meant for the other.
    auto context =
        create_ssl_context(tls, engine == QuicEngineKind::Ngtcp2 ? TlsTransport::QuicTlsCallbacks
                                                                 : TlsTransport::Quic);
    if (!context) {
        return std::unexpected(
            quic_failure(backend, Operation::TlsInitialization, quic_client_text(context.error())));
    }
    return std::move(*context);
}

namespace {

std::expected<std::shared_ptr<QuicEngine>, ClientError> new_ngtcp2_engine(
    const QuicBackend& backend, SSL_CTX& context, std::string_view server_name,
    std::unique_ptr<Ngtcp2Driver> driver, const runtime::SocketAddress& server_address) {
    auto engine = Ngtcp2Engine::create(context, server_name, std::move(driver), server_address);
    if (!engine) {
        return std::unexpected(
            quic_failure(backend, Operation::ConnectionInitialization, engine.error()));
    }
    return std::shared_ptr<QuicEngine>(std::move(*engine));
}

std::expected<std::shared_ptr<QuicEngine>, ClientError> new_openssl_engine(
    const QuicBackend& backend, SSL_CTX& context, std::string_view server_name,
    std::unique_ptr<QuicNetworkDriver> driver, const runtime::SocketAddress& server_address) {
    // Owned here until the engine takes it, so the early return below frees it.
    SslPtr connection(SSL_new(&context));
    if (!connection) {
        return std::unexpected(quic_failure(backend, Operation::ConnectionInitialization,
                                            take_openssl_error("SSL_new")));
    }
    // The name must be set while the connection is still held here, since the next step moves it
    // into the engine.
    if (auto named = set_verified_server_name(*connection, server_name); !named) {
        return std::unexpected(quic_failure(backend, Operation::ConnectionInitialization,
                                            quic_client_text(named.error())));
    }
    auto engine =
        OpensslQuicEngine::create(std::move(connection), std::move(driver), server_address);
    if (!engine) {
        return std::unexpected(
            quic_failure(backend, Operation::ConnectionInitialization, engine.error()));
    }
    return std::shared_ptr<QuicEngine>(std::move(*engine));
}

}  // namespace

std::expected<std::shared_ptr<QuicEngine>, ClientError> new_quic_engine(
    const QuicBackend& backend, SSL_CTX& context, std::string_view server_name,
    BoundQuicDriver driver, const runtime::SocketAddress& server_address) {
    // The alternative held by the driver decides the engine, so the context must have been created
    // for the matching QuicEngineKind.
    if (auto* ngtcp2 = std::get_if<std::unique_ptr<Ngtcp2Driver>>(&driver)) {
        return new_ngtcp2_engine(backend, context, server_name, std::move(*ngtcp2), server_address);
    }
    return new_openssl_engine(backend, context, server_name,
                              std::move(std::get<std::unique_ptr<QuicNetworkDriver>>(driver)),
                              server_address);
}

// The engine is taken by value, so the coroutine keeps it alive across the suspension; the backend
// is only a reference and must outlive the task.
runtime::Task<std::expected<std::vector<std::uint8_t>, ClientError>> complete_quic_handshake(
    const QuicBackend& backend, std::shared_ptr<QuicEngine> engine) {
    auto handshake = co_await engine->handshake();
    // The close details are read only after the handshake has failed; any failure other than the
    // missing protocol keeps the engine's own text.
    if (!handshake) {
        // OpenSSL ends such a handshake itself: report it as the missing protocol it is.
        co_return std::unexpected(
            quic_failure(backend, Operation::Handshake,
                         aborted_for_missing_alpn(*engine) ? NO_ALPN : handshake.error()));
    }
    std::vector<std::uint8_t> protocol = engine->negotiated_alpn();
    // A handshake can also succeed with no protocol selected. That counts as a failure with the
    // same text as above, so a successful result is never empty.
    if (protocol.empty()) {
        co_return std::unexpected(quic_failure(backend, Operation::Handshake, NO_ALPN));
    }
    co_return protocol;
}

}  // namespace quorvelin::core
