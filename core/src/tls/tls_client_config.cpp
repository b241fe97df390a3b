/*
 * Builds the TlsClientConfig that create_ssl_context() consumes: a root store chosen by the
 * ServerTrust alternative, a crypto provider and, if given, a client identity.
 * build_tls_client_config() picks the roots, tries the provider on a throwaway SSL_CTX, then
 * parses the identity and tries it too, so that bad input is reported here and not at the first
 * connection. The first failure ends the build. Error texts come from OpenSSL's per-thread queue,
 * so it is cleared at the start and after calls whose failures are ignored.
 */
#include "quorvelin/core/tls/tls_client_config.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

#include "quorvelin/core/tls/root_certificate_loader.hpp"
#include "ssl_context_setup.hpp"

namespace quorvelin::core {

namespace {

using detail::openssl_tls_error;

// d2i_X509 moves cursor past the certificate it read, which is how leftover bytes are noticed. The
// text in `what` opens the message of both failures.
std::expected<X509Ptr, ClientError> parse_certificate(std::span<const std::uint8_t> der,
                                                      std::string_view what) {
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate) {
        return std::unexpected(openssl_tls_error(what));
    }
    if (cursor != der.data() + der.size()) {
        return std::unexpected(
            client_errors::Tls{std::string(what) + ": trailing bytes after the certificate"});
    }
    return certificate;
}

std::expected<SharedX509Store, ClientError> new_root_store() {
    X509StorePtr store(X509_STORE_new());
    if (!store) {
        return std::unexpected(openssl_tls_error("cannot create a root store"));
    }
    // Every root is an anchor of its own, whether or not it is self-signed.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    return share(std::move(store));
}

std::expected<void, ClientError> add_root(X509_STORE& store, std::span<const std::uint8_t> der) {
    auto certificate = parse_certificate(der, "root certificate refused");
    if (!certificate) {
        return std::unexpected(std::move(certificate.error()));
    }
    // The store takes its own reference, so the handle here may go at return. A certificate that
    // is already in the store counts as success.
    if (X509_STORE_add_cert(&store, certificate->get()) != 1) {
        return std::unexpected(openssl_tls_error("root certificate refused"));
    }
    return {};
}

std::expected<SharedX509Store, ClientError> system_roots() {
    const auto loaded = load_root_certificates(platform_trust_store_locations());
    // Load errors matter only if no certificate at all was found; with at least one they are
    // dropped.
    if (loaded.certificates.empty()) {
        return std::unexpected(
            client_errors::Tls{"system trust store contained no usable certificates: " +
                               root_load_errors_debug(loaded.errors)});
    }
    auto store = new_root_store();
    if (!store) {
        return store;
    }
    for (const auto& der : loaded.certificates) {
        // One certificate that OpenSSL refuses fails the whole store, unlike in
        // platform_verifier_roots().
        if (auto added = add_root(**store, der); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    return store;
}

std::expected<SharedX509Store, ClientError> custom_roots(
    const std::vector<CertificateDer>& certificates) {
    // An empty store could verify no server, so this is reported as a configuration mistake
    // instead.
    if (certificates.empty()) {
        return std::unexpected(
            configuration_error("server_trust", "custom trust requires at least one certificate"));
    }
    auto store = new_root_store();
    if (!store) {
        return store;
    }
    for (const auto& der : certificates) {
        if (auto added = add_root(**store, der); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    return store;
}

// The platform verifier's roots: OpenSSL's default verify paths, or "SSL_CERT_FILE" and the
// hashed directories of "SSL_CERT_DIR" in their place. Read when a handshake needs them;
// missing locations just hold no roots.
std::expected<SharedX509Store, ClientError> platform_verifier_roots() {
    auto store = new_root_store();
    if (!store) {
        return store;
    }
    const auto locations = platform_trust_store_locations();
    // X509_STORE_load_file() reads the bundle now, whereas X509_STORE_load_path() only registers
    // the directory, whose files are looked up by subject hash during verification. Results are
    // ignored, so a location that fails just adds no roots.
    for (const auto& file : locations.files) {
        (void)X509_STORE_load_file(store->get(), file.c_str());
    }
    for (const auto& directory : locations.directories) {
        (void)X509_STORE_load_path(store->get(), directory.c_str());
    }
    // The ignored failures may have left entries in the queue that would otherwise turn up in the
    // next openssl_tls_error() text.
    clear_openssl_errors();
    return store;
}

// key.format alone decides the parser; nothing is guessed from the bytes. Each parser moves cursor
// past what it read, so the check after the switch notices leftover bytes for all three formats.
std::expected<EvpPkeyPtr, ClientError> load_private_key(const PrivateKeyDer& key) {
    const unsigned char* cursor = key.der.data();
    const auto length = static_cast<long>(key.der.size());
    EvpPkeyPtr pkey;
    switch (key.format) {
        case PrivateKeyFormat::Pkcs8: {
            // PKCS#8 takes two steps: the wrapper is decoded, then converted to a key of the
            // algorithm it names. If either step fails, pkey stays null and is reported below.
            std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpensslDeleter<PKCS8_PRIV_KEY_INFO_free>> info(
                d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length));
            if (info) {
                pkey.reset(EVP_PKCS82PKEY(info.get()));
            }
            break;
        }
        case PrivateKeyFormat::Pkcs1:
            pkey.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, length));
            break;
        case PrivateKeyFormat::Sec1:
            pkey.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, length));
            break;
    }
    if (!pkey) {
        return std::unexpected(openssl_tls_error(std::string("cannot load the ") +
                                                 std::string(private_key_format_name(key.format)) +
                                                 " client private key"));
    }
    if (cursor != key.der.data() + key.der.size()) {
        return std::unexpected(client_errors::Tls{"trailing bytes after the client private key"});
    }
    return pkey;
}

std::expected<ClientAuthentication, ClientError> client_authentication(
    const ClientIdentity& identity, const CryptoProvider& provider) {
    ClientAuthentication auth;
    // Order is kept, since apply_client_authentication() takes the first certificate as the leaf
    // and the others as its chain. An empty chain passes this loop and is refused when the probe
    // is set up.
    for (const auto& der : identity.certificate_chain) {
        auto certificate = parse_certificate(der, "client certificate refused");
        if (!certificate) {
            return std::unexpected(std::move(certificate.error()));
        }
        auth.certificate_chain.push_back(share(std::move(*certificate)));
    }
    auto key = load_private_key(identity.private_key);
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    auth.private_key = share(std::move(*key));
    // Let OpenSSL accept or refuse the pair now rather than at the first handshake.
    SslCtxPtr probe(SSL_CTX_new(TLS_client_method()));
    if (!probe) {
        return std::unexpected(openssl_tls_error("cannot create an SSL context"));
    }
    if (auto applied = detail::apply_crypto_provider(*probe, provider); !applied) {
        return std::unexpected(std::move(applied.error()));
    }
    // The probe is freed on return, while auth keeps its shared handles for the contexts built
    // later.
    if (auto applied = detail::apply_client_authentication(*probe, auth); !applied) {
        return std::unexpected(std::move(applied.error()));
    }
    return auth;
}

}  // namespace

std::expected<TlsClientConfig, ClientError> build_tls_client_config(
    ServerTrust trust, std::optional<ClientIdentity> identity, const AlpnProfile& alpn) {
    clear_openssl_errors();
    // Whatever happens below, the identity's key bytes are wiped when it goes out of scope.
    const auto consumed_identity = std::move(identity);

    // Each branch below assigns roots; left default-constructed, it would hold a null store and
    // still not count as an error.
    std::expected<SharedX509Store, ClientError> roots;
    if (std::holds_alternative<server_trust::System>(trust)) {
        roots = system_roots();
    } else if (const auto* custom = std::get_if<server_trust::Custom>(&trust)) {
        roots = custom_roots(custom->certificates);
    } else {
        roots = new_root_store();  // the caller's root store stays empty
    }
    if (!roots) {
        return std::unexpected(std::move(roots.error()));
    }

    auto provider = hybrid_kx_crypto_provider();
    {
        // Tried even without an identity, so that suites or groups unknown to OpenSSL fail here.
        SslCtxPtr probe(SSL_CTX_new(TLS_client_method()));
        if (!probe) {
            return std::unexpected(openssl_tls_error("cannot create an SSL context"));
        }
        if (auto applied = detail::apply_crypto_provider(*probe, *provider); !applied) {
            return std::unexpected(std::move(applied.error()));
        }
    }

    std::optional<ClientAuthentication> authentication;
    if (consumed_identity) {
        auto auth = client_authentication(*consumed_identity, *provider);
        if (!auth) {
            return std::unexpected(std::move(auth.error()));
        }
        authentication = std::move(*auth);
    }
    // Initialised whole rather than assigned into: GCC's -O1 analysis loses track of the
    // empty optional member an assignment would test first.
    TlsClientConfig config{
        .provider = std::move(provider),
        .verifier = ServerCertificateVerifier{ServerVerifierKind::ConfiguredRoots, *roots},
        .client_authentication = std::move(authentication),
        .alpn_protocols = alpn.protocols,
    };

    // Despite the alternative's name, certificates are still verified: the empty store made above
    // is replaced with the platform's roots, and create_ssl_context() turns on peer verification
    // whatever the verifier's kind.
    if (std::holds_alternative<server_trust::SkipVerification>(trust)) {
        auto platform = platform_verifier_roots();
        if (!platform) {
            return std::unexpected(std::move(platform.error()));
        }
        config.verifier = ServerCertificateVerifier{ServerVerifierKind::PlatformRoots, *platform};
    }

    return config;
}

}  // namespace quorvelin::core
