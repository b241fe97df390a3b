/*
 * Builds the client SSL_CTX from a TlsClientConfig and prepares single connections for the server
 * name check. create_ssl_context() validates the config, then applies provider, root store, client
 * identity and ALPN list in turn, and releases the context if a step fails. The apply functions in
 * detail also serve the configuration builder, which tries them on contexts of its own. A
 * certificate's name is checked only if set_verified_server_name() has run on the SSL object, so
 * it must come before the handshake. Both entry points clear OpenSSL's error queue first, which
 * keeps older failures out of their error texts.
 */
#include "quorvelin/core/tls/ssl_context_factory.hpp"

#include <arpa/inet.h>
#include <openssl/quic.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "ssl_context_setup.hpp"

namespace quorvelin::core {

namespace detail {

namespace {

// OpenSSL takes its lists separated by colons: {"a", "b"} becomes "a:b".
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out.push_back(':');
        }
        out += item;
    }
    return out;
}

}  // namespace

ClientError openssl_tls_error(std::string_view what) {
    return client_errors::Tls{take_openssl_error(what)};
}

std::expected<void, ClientError> apply_crypto_provider(SSL_CTX& ctx,
                                                       const CryptoProvider& provider) {
    // OpenSSL accepts an empty suite list, and the context would then fail only in the handshake,
    // so this is refused up front.
    if (provider.tls13_cipher_suites.empty()) {
        return std::unexpected(
            client_errors::Tls{"crypto provider offers no cipher suite usable with TLS 1.3"});
    }
    if (provider.key_exchange_groups.empty()) {
        return std::unexpected(client_errors::Tls{"crypto provider offers no key-exchange group"});
    }
    if (SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(&ctx, TLS1_3_VERSION) != 1) {
        return std::unexpected(openssl_tls_error("cannot restrict the protocol to TLS 1.3"));
    }
    // This call governs TLS 1.3 suites alone; the version bounds set above keep older suites,
    // which it does not touch, out of use.
    if (SSL_CTX_set_ciphersuites(&ctx, join(provider.tls13_cipher_suites).c_str()) != 1) {
        return std::unexpected(openssl_tls_error("cannot set the TLS 1.3 cipher suites"));
    }
    if (SSL_CTX_set1_groups_list(&ctx, join(provider.key_exchange_groups).c_str()) != 1) {
        return std::unexpected(openssl_tls_error("cannot set the key-exchange groups"));
    }
    return {};
}

std::expected<void, ClientError> apply_client_authentication(SSL_CTX& ctx,
                                                             const ClientAuthentication& auth) {
    if (auth.certificate_chain.empty() || !auth.private_key) {
        return std::unexpected(client_errors::Tls{"client identity is incomplete"});
    }
    // The leaf comes first because SSL_CTX_add1_chain_cert() attaches to the context's current
    // certificate, which this call sets. Both take their own reference, so auth keeps its handles.
    if (SSL_CTX_use_certificate(&ctx, auth.certificate_chain.front().get()) != 1) {
        return std::unexpected(openssl_tls_error("client certificate refused"));
    }
    for (std::size_t i = 1; i < auth.certificate_chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(&ctx, auth.certificate_chain[i].get()) != 1) {
            return std::unexpected(openssl_tls_error("client certificate chain refused"));
        }
    }
    if (SSL_CTX_use_PrivateKey(&ctx, auth.private_key.get()) != 1) {
        return std::unexpected(openssl_tls_error("client private key refused"));
    }
    // Catches a pair that the call above lets through, such as a key of another type than the leaf
    // certificate's.
    if (SSL_CTX_check_private_key(&ctx) != 1) {
        return std::unexpected(
            openssl_tls_error("client private key does not match the client certificate"));
    }
    return {};
}

}  // namespace detail

namespace {

std::expected<std::vector<unsigned char>, ClientError> alpn_wire_list(
    const std::vector<std::string>& protocols) {
    std::vector<unsigned char> wire;
    for (const auto& protocol : protocols) {
        // The wire format has one length byte per name, hence the 255: "h2" and "http/1.1" become
        // 02 h2 08 http/1.1, 12 bytes in all.
        if (protocol.empty() || protocol.size() > 255) {
            return std::unexpected(
                client_errors::Tls{"ALPN protocol names must be 1 to 255 bytes long"});
        }
        wire.push_back(static_cast<unsigned char>(protocol.size()));
        wire.insert(wire.end(), protocol.begin(), protocol.end());
    }
    return wire;
}

bool is_ip_literal(const std::string& name) {
    // Sixteen bytes hold an IPv6 address and so an IPv4 one too; only the return value matters.
    // Brackets are not accepted, so "[::1]" counts as a name.
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

std::expected<SslCtxPtr, ClientError> create_ssl_context(const TlsClientConfig& config,
                                                         TlsTransport transport) {
    clear_openssl_errors();
    if (!config.provider) {
        return std::unexpected(client_errors::Tls{"TLS configuration has no crypto provider"});
    }
    // Nothing here can store or offer a session, so these must stay off.
    if (config.early_data || config.session_resumption) {
        return std::unexpected(
            client_errors::Tls{"early data and session resumption are not supported"});
    }
    if (!config.verifier.roots) {
        return std::unexpected(client_errors::Tls{"TLS configuration has no root store"});
    }
    // Only Quic uses OpenSSL's own QUIC stack; QuicTlsCallbacks starts from the ordinary TLS
    // method.
    const SSL_METHOD* method =
        transport == TlsTransport::Quic ? OSSL_QUIC_client_method() : TLS_client_method();
    SslCtxPtr ctx(SSL_CTX_new_ex(nullptr, nullptr, method));
    if (!ctx) {
        return std::unexpected(detail::openssl_tls_error("cannot create an SSL context"));
    }
    if (auto applied = detail::apply_crypto_provider(*ctx, *config.provider); !applied) {
        return std::unexpected(std::move(applied.error()));
    }
    // set1 adds a reference, so contexts made from one config share its store. The verifier's kind
    // is not consulted here.
    if (SSL_CTX_set1_verify_cert_store(ctx.get(), config.verifier.roots.get()) != 1) {
        return std::unexpected(detail::openssl_tls_error("cannot install the root store"));
    }
    // With no callback OpenSSL's own verdict stands, and a chain that does not reach one of the
    // roots ends the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (config.client_authentication) {
        if (auto applied = detail::apply_client_authentication(*ctx, *config.client_authentication);
            !applied) {
            return std::unexpected(std::move(applied.error()));
        }
    }
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    // TLS over TCP's middlebox disguise has no place in QUIC; SSL_set_quic_tls_cbs turns it
    // off per connection too, but the context says it once.
    if (transport == TlsTransport::QuicTlsCallbacks) {
        SSL_CTX_clear_options(ctx.get(), SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
    }
    // Without protocols the list is empty, and OpenSSL then sends no ALPN extension.
    const auto alpn = alpn_wire_list(config.alpn_protocols);
    if (!alpn) {
        return std::unexpected(alpn.error());
    }
    // Returns 0 on success, unlike its neighbours.
    if (SSL_CTX_set_alpn_protos(ctx.get(), alpn->data(), static_cast<unsigned>(alpn->size())) !=
        0) {
        return std::unexpected(detail::openssl_tls_error("cannot set the ALPN protocols"));
    }
    return ctx;
}

std::expected<void, ClientError> set_verified_server_name(SSL& ssl, std::string_view server_name) {
    clear_openssl_errors();
    std::string name(server_name);
    // "example.com." becomes "example.com". A lone "." is kept, so that stripping never leaves an
    // empty name, which SSL_set1_host() takes as a request for no name check.
    if (name.size() > 1 && name.back() == '.') {
        name.pop_back();  // neither SNI nor certificates carry the root's dot
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(&ssl);
    // Lets "*.example.com" match but not "www*.example.com".
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is compared with the certificate's IP entries and is not sent as SNI, which
    // carries host names only.
    if (is_ip_literal(name)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
            return std::unexpected(detail::openssl_tls_error("cannot set the server address"));
        }
        return {};
    }
    // SSL_set_tlsext_host_name, without the macro's C cast.
    if (SSL_ctrl(&ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data()) != 1) {
        return std::unexpected(detail::openssl_tls_error("cannot set the server name indication"));
    }
    if (SSL_set1_host(&ssl, name.c_str()) != 1) {
        return std::unexpected(detail::openssl_tls_error("cannot set the server name"));
    }
    return {};
}

}  // namespace quorvelin::core
