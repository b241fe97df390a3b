/*
 * Runs real handshakes over loopback between a client context built from TlsClientConfig and a
 * LoopbackTlsServer. The pki function supplies one shared set of certificates, build turns a trust
 * choice into a config, and connect_client makes a single connection and reports what OpenSSL and
 * verify_negotiated_tls_session said. Tests vary one side at a time: the anchors, the server name,
 * the server's groups, ALPN or certificate, the environment, or the client identity. Where both
 * sides matter, the server's own verdict from finish is compared as well.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <functional>
#include <optional>
#include <string>

#include "core/tls/test_pki.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/tls/client_identity.hpp"
#include "quorvelin/core/tls/ssl_context_factory.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/core/tls/tls_policy.hpp"

namespace quorvelin::core {
namespace {

using test::Issued;
using test::LoopbackSocket;
using test::LoopbackTlsServer;
using test::ServerSettings;

// root -> intermediate -> server and client leaves; the server sends [leaf, intermediate].
struct Pki {
    // The order of these members matters: they are initialized as declared, and each later
    // certificate takes a pointer to an issuer that must already exist.
    Issued root = test::issue("Test Root", nullptr);
    Issued intermediate = test::issue("Test Intermediate", &root);
    Issued server = test::issue("localhost", &intermediate, "DNS:localhost,IP:127.0.0.1");
    Issued client = test::issue("client", &intermediate, "DNS:client.invalid");
    Issued stranger_root = test::issue("Unrelated Root", nullptr);

    // The settings hold raw pointers into this Pki, which must outlive them. The root is left out
    // of the chain because the client has to get it from its own anchors.
    ServerSettings server_settings() const {
        ServerSettings settings;
        settings.chain = {server.certificate.get(), intermediate.certificate.get()};
        settings.key = server.key.get();
        return settings;
    }
};

const Pki& pki() {
    // Built on first use and then shared, so the anchors a client trusts and the chain a server
    // sends come from the same keys throughout the tests.
    static const Pki instance;
    return instance;
}

struct ClientOutcome {
    bool handshake_ok = false;
    // This also reads X509_V_OK when the handshake ended before a certificate was checked, so it
    // has to be read together with handshake_ok.
    long verify_result = X509_V_OK;
    std::optional<ClientError> session_error;  // of verify_negotiated_tls_session
    std::string cipher;
    std::string group;
    bool session_reused = false;
};

ClientOutcome connect_client(const TlsClientConfig& config, std::uint16_t port,
                             std::string_view server_name) {
    ClientOutcome outcome;
    auto ctx = create_ssl_context(config, TlsTransport::TlsOverTcp);
    if (!ctx) {
        // The default outcome looks like a failed handshake. Recording the failure here keeps a
        // test that expects a refusal from passing just because no context could be made.
        ADD_FAILURE() << fmt_client_error(ctx.error());
        return outcome;
    }
    SslPtr ssl(SSL_new(ctx->get()));
    // The name must be set before SSL_connect, because it goes out in the first message and is
    // compared with the certificate during the handshake.
    EXPECT_TRUE(set_verified_server_name(*ssl, server_name).has_value());
    LoopbackSocket socket(port);
    // OpenSSL wraps the descriptor without taking ownership, so it still belongs to socket after
    // this call.
    SSL_set_fd(ssl.get(), socket.fd());
    outcome.handshake_ok = SSL_connect(ssl.get()) == 1;
    // Read after a failure too, since it tells a certificate refusal from other reasons for
    // failing.
    outcome.verify_result = SSL_get_verify_result(ssl.get());
    if (outcome.handshake_ok) {
        if (auto checked = verify_negotiated_tls_session(*ssl); !checked) {
            outcome.session_error = checked.error();
        }
        outcome.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl.get()));
        const char* group = SSL_get0_group_name(ssl.get());
        // The group name can be null, and a std::string must not be made from a null pointer.
        outcome.group = group ? group : "";
        outcome.session_reused = SSL_session_reused(ssl.get()) == 1;
        SSL_shutdown(ssl.get());
    }
    // A failed handshake leaves entries in this thread's OpenSSL error queue, where they could
    // distort the result of a later connection.
    ERR_clear_error();
    return outcome;
}

TlsClientConfig build(ServerTrust trust, std::optional<ClientIdentity> identity = std::nullopt) {
    auto config =
        build_tls_client_config(std::move(trust), std::move(identity), generated_alpn_profile());
    if (!config) {
        ADD_FAILURE() << fmt_client_error(config.error());
        return {};
    }
    return std::move(*config);
}

server_trust::Custom custom_trust(const std::vector<X509*>& anchors) {
    server_trust::Custom trust;
    for (X509* anchor : anchors) {
        trust.certificates.push_back(test::der_of(anchor));
    }
    return trust;
}

TEST(TlsHandshake, NegotiatesTls13HybridGroupAlpnAndPreferredSuite) {
    LoopbackTlsServer server(pki().server_settings());
    const auto outcome = connect_client(build(custom_trust({pki().root.certificate.get()})),
                                        server.port(), "localhost");
    ASSERT_TRUE(outcome.handshake_ok);
    // The text after the check is evaluated only if the check fails, so the optional is read only
    // when it holds an error.
    EXPECT_FALSE(outcome.session_error.has_value()) << fmt_client_error(*outcome.session_error);
    EXPECT_EQ(outcome.group, "X25519MLKEM768");
    EXPECT_EQ(outcome.cipher, "TLS_AES_256_GCM_SHA384");
    EXPECT_FALSE(outcome.session_reused);
    // In TLS 1.3 the client completes first, so its success alone does not show that the server
    // accepted the handshake.
    EXPECT_TRUE(server.finish().handshake_ok);
}

TEST(TlsHandshake, TrustAndServerNameCases) {
    struct Case {
        const char* name;
        std::function<ServerTrust()> trust;
        std::function<void(ServerSettings&)> adjust_server;
        const char* server_name;
        bool ok;
        long verify_result;
    };
    const auto no_change = [](ServerSettings&) {};
    // The intermediate is not self-signed, so in the first case the chain must be allowed to end
    // there without reaching the root. In the last case the two sides share no group and the
    // handshake stops before a certificate is sent, which is why the verify result stays X509_V_OK
    // although the connection fails.
    const Case cases[] = {
        {"an intermediate is an anchor of its own",
         [] { return custom_trust({pki().intermediate.certificate.get()}); }, no_change,
         "localhost", true, X509_V_OK},
        {"IP address literal checked against the address in the certificate",
         [] { return custom_trust({pki().root.certificate.get()}); }, no_change, "127.0.0.1", true,
         X509_V_OK},
        {"wrong server name", [] { return custom_trust({pki().root.certificate.get()}); },
         no_change, "other.example", false, X509_V_ERR_HOSTNAME_MISMATCH},
        {"wrong IP address", [] { return custom_trust({pki().root.certificate.get()}); }, no_change,
         "127.0.0.2", false, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"unrelated anchor", [] { return custom_trust({pki().stranger_root.certificate.get()}); },
         no_change, "localhost", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"server offers only X25519", [] { return custom_trust({pki().root.certificate.get()}); },
         [](ServerSettings& s) { s.groups = "X25519"; }, "localhost", false, X509_V_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = pki().server_settings();
        c.adjust_server(settings);
        LoopbackTlsServer server(settings);
        // The socket connects by port alone, so a wrong server name still reaches this server and
        // fails only in the certificate check.
        const auto outcome = connect_client(build(c.trust()), server.port(), c.server_name);
        EXPECT_EQ(outcome.handshake_ok, c.ok);
        EXPECT_EQ(outcome.verify_result, c.verify_result);
        EXPECT_EQ(server.finish().handshake_ok, c.ok);
    }
}

TEST(TlsHandshake, ExpiredServerCertificateIsRefused) {
    // The lifetime ended a minute ago, while the name and the issuer are good, so expiry is the
    // only reason left to refuse the leaf.
    const Issued expired =
        test::issue("localhost", &pki().intermediate, "DNS:localhost", /*not_after_seconds=*/-60);
    ServerSettings settings;
    settings.chain = {expired.certificate.get(), pki().intermediate.certificate.get()};
    settings.key = expired.key.get();
    LoopbackTlsServer server(settings);
    const auto outcome = connect_client(build(custom_trust({pki().root.certificate.get()})),
                                        server.port(), "localhost");
    EXPECT_FALSE(outcome.handshake_ok);
    EXPECT_EQ(outcome.verify_result, X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST(TlsHandshake, MissingAlpnFailsTheSessionCheck) {
    auto settings = pki().server_settings();
    // TLS lets a handshake complete when the server selects no protocol, so OpenSSL reports
    // success and only the session check afterwards can catch it.
    settings.alpn = std::nullopt;
    LoopbackTlsServer server(settings);
    const auto outcome = connect_client(build(custom_trust({pki().root.certificate.get()})),
                                        server.port(), "localhost");
    ASSERT_TRUE(outcome.handshake_ok);
    ASSERT_TRUE(outcome.session_error.has_value());
    EXPECT_EQ(fmt_client_error(*outcome.session_error),
              "connection failed: server did not negotiate quorvelin/1");
}

TEST(TlsHandshake, AlpnTheClientDidNotOfferIsRefused) {
    auto settings = pki().server_settings();
    settings.alpn = "quorvelin/2";
    LoopbackTlsServer server(settings);
    const auto outcome = connect_client(build(custom_trust({pki().root.certificate.get()})),
                                        server.port(), "localhost");
    // OpenSSL refuses a selection outside the offered list during the handshake.
    EXPECT_FALSE(outcome.handshake_ok);
    EXPECT_FALSE(server.finish().handshake_ok);
}

TEST(TlsHandshake, SslCertFileIsHonouredBySystemAndSkipVerification) {
    test::ScopedEnvironment environment;
    test::TempDirectory directory;
    const auto bundle = directory.write("roots.pem", test::pem_of(pki().root.certificate.get()));
    environment.set("SSL_CERT_FILE", bundle.string());

    for (const bool system : {true, false}) {
        SCOPED_TRACE(system ? "System" : "SkipVerification");
        const ServerTrust trust = system ? ServerTrust(server_trust::System{})
                                         : ServerTrust(server_trust::SkipVerification{});
        const auto config = build(trust);
        // The two choices report different verifier kinds, yet both must accept the test root
        // named by the variable.
        EXPECT_EQ(config.verifier.kind,
                  system ? ServerVerifierKind::ConfiguredRoots : ServerVerifierKind::PlatformRoots);
        {
            LoopbackTlsServer server(pki().server_settings());
            const auto outcome = connect_client(config, server.port(), "localhost");
            EXPECT_TRUE(outcome.handshake_ok);
            EXPECT_FALSE(outcome.session_error.has_value());
        }
        {
            LoopbackTlsServer server(pki().server_settings());
            // The chain is good and only the name is wrong, which shows that SkipVerification
            // checks the host name too.
            const auto outcome = connect_client(config, server.port(), "wrong.example");
            EXPECT_FALSE(outcome.handshake_ok);
            EXPECT_EQ(outcome.verify_result, X509_V_ERR_HOSTNAME_MISMATCH);
        }
    }
}

TEST(TlsHandshake, SkipVerificationStillVerifiesAgainstThePlatformRoots) {
    // The distribution's roots do not know the test CA.
    test::ScopedEnvironment environment;
    // The same kind of server is accepted in the previous test under SkipVerification. The
    // difference here is that SSL_CERT_FILE does not name the test root.
    LoopbackTlsServer server(pki().server_settings());
    const auto outcome =
        connect_client(build(server_trust::SkipVerification{}), server.port(), "localhost");
    EXPECT_FALSE(outcome.handshake_ok);
    EXPECT_NE(outcome.verify_result, X509_V_OK);
}

TEST(TlsHandshake, ClientIdentityFromPemIsPresented) {
    // The leaf comes first and its issuer follows. The server knows just the root, so the client
    // has to send the intermediate for the chain to be complete.
    const auto chain = test::to_bytes(test::pem_of(pki().client.certificate.get()) +
                                      test::pem_of(pki().intermediate.certificate.get()));
    const auto key =
        test::to_bytes(test::pem_block("PRIVATE KEY", test::pkcs8_der_of(pki().client.key.get())));
    auto certificates = parse_certificate_input(chain);
    auto private_key = parse_private_key_input(key);
    ASSERT_TRUE(certificates && private_key);
    auto identity = client_identity_from_parts(std::move(*certificates), std::move(*private_key));
    ASSERT_TRUE(identity);

    auto settings = pki().server_settings();
    // With a client CA set, the server insists on a client certificate, as the second connection
    // below shows.
    settings.client_ca = pki().root.certificate.get();
    {
        LoopbackTlsServer server(settings);
        const auto config =
            build(custom_trust({pki().root.certificate.get()}), std::move(*identity));
        const auto outcome = connect_client(config, server.port(), "localhost");
        EXPECT_TRUE(outcome.handshake_ok);
        const auto served = server.finish();
        EXPECT_TRUE(served.handshake_ok);
        EXPECT_TRUE(served.client_certificate);
    }
    {
        LoopbackTlsServer server(settings);
        // The client's outcome is ignored on purpose: in TLS 1.3 it may finish its side before the
        // server refuses the missing certificate, so only the server's verdict is reliable.
        connect_client(build(custom_trust({pki().root.certificate.get()})), server.port(),
                       "localhost");
        EXPECT_FALSE(server.finish().handshake_ok);
    }
}

}  // namespace
}  // namespace quorvelin::core
