/*
 * Checks how a trust choice, an optional client identity and an ALPN profile become a
 * TlsClientConfig, and how that config becomes an OpenSSL context. Many cases compare the
 * formatted error text, so the wording of those errors is pinned here too. The policy cases alter
 * copies of one good config and expect enforce_tls_policy to reject the copy or to clear its flags
 * in place. The context checks read settings back from the context and from an SSL made from it.
 * Tests of the system store run inside a ScopedEnvironment, because environment variables decide
 * where roots are read from.
 */
#include "quorvelin/core/tls/tls_client_config.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "core/tls/test_pki.hpp"
#include "quorvelin/core/tls/root_certificate_loader.hpp"
#include "quorvelin/core/tls/ssl_context_factory.hpp"
#include "quorvelin/core/tls/tls_policy.hpp"

namespace quorvelin::core {
namespace {

// Folds both outcomes into one string, so a table can compare success and failure in the same way:
// "built" for a config, otherwise the formatted error.
std::string build_error(ServerTrust trust, std::optional<ClientIdentity> identity = {}) {
    auto config =
        build_tls_client_config(std::move(trust), std::move(identity), generated_alpn_profile());
    return config ? std::string("built") : fmt_client_error(config.error());
}

TEST(TlsClientConfig, ProviderIsHybridOnlyWithSuitesInOrder) {
    const auto provider = hybrid_kx_crypto_provider();
    EXPECT_EQ(provider->key_exchange_groups, (std::vector<std::string>{"X25519MLKEM768"}));
    EXPECT_EQ(provider->tls13_cipher_suites,
              (std::vector<std::string>{"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                        "TLS_CHACHA20_POLY1305_SHA256"}));
    // Pointers are compared here, not contents. The first provider is still alive, so a different
    // address proves that the second call made its own object.
    EXPECT_NE(provider, hybrid_kx_crypto_provider());
}

TEST(TlsClientConfig, TrustFailures) {
    test::ScopedEnvironment environment;
    test::TempDirectory directory;
    // An empty list is reported as an invalid setting, while bytes that do not parse are reported
    // below as a failed configuration.
    EXPECT_EQ(build_error(server_trust::Custom{}),
              "invalid server_trust: custom trust requires at least one certificate");
    const auto refused = build_error(server_trust::Custom{{test::to_bytes("\v")}});
    EXPECT_TRUE(refused.starts_with("TLS configuration failed: root certificate refused"))
        << refused;

    const auto empty = directory.write("empty.pem", "no certificates here\n");
    // The file can be read but holds no PEM block, so no load error is recorded and the list in
    // the message stays empty.
    environment.set("SSL_CERT_FILE", empty.string());
    EXPECT_EQ(build_error(server_trust::System{}),
              "TLS configuration failed: system trust store contained no usable certificates: "
              "[]");
    // A path that cannot be opened adds one entry with the path and the system's message, under
    // the same headline as before.
    environment.set("SSL_CERT_FILE", (directory.path() / "missing.pem").string());
    EXPECT_EQ(build_error(server_trust::System{}),
              "TLS configuration failed: system trust store contained no usable certificates: "
              "[RootLoadError { path: \"" +
                  (directory.path() / "missing.pem").string() +
                  "\", message: \"No such file or directory\" }]");
}

TEST(TlsClientConfig, SystemTrustReadsCertDirectories) {
    test::ScopedEnvironment environment;
    test::TempDirectory first;
    test::TempDirectory second;
    // The first directory stays empty. To find this root, the variable must be split at the colon
    // and the search must go on past a directory without certificates.
    second.write("a.pem", test::pem_of(test::issue("Dir Root", nullptr).certificate.get()));
    environment.set("SSL_CERT_DIR", first.path().string() + ":" + second.path().string());
    EXPECT_EQ(build_error(server_trust::System{}), "built");
}

TEST(TlsClientConfig, ClientIdentityMustLoadAndMatch) {
    const auto issued = test::issue("client", nullptr, "DNS:client.invalid");
    const auto other_key = test::generate_ec_key();
    const auto root = test::der_of(issued.certificate.get());
    // The same certificate is trust anchor and client chain, so the key and its format tag are all
    // that varies between the cases.
    const server_trust::Custom trust{{root}};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> key_der;
        PrivateKeyFormat format;
        const char* prefix;
    };
    // One key passes in two encodings because each tag matches its bytes. The third key loads but
    // does not belong to the certificate. The last entry puts PKCS#8 bytes under a PKCS#1 tag and
    // already fails at loading, hence its different message.
    const Case cases[] = {
        {"matching", test::pkcs8_der_of(issued.key.get()), PrivateKeyFormat::Pkcs8, "built"},
        {"matching SEC1", test::type_specific_der_of(issued.key.get()), PrivateKeyFormat::Sec1,
         "built"},
        {"another key", test::pkcs8_der_of(other_key.get()), PrivateKeyFormat::Pkcs8,
         "TLS configuration failed: client private key refused"},
        {"wrong format tag", test::pkcs8_der_of(issued.key.get()), PrivateKeyFormat::Pkcs1,
         "TLS configuration failed: cannot load the PKCS#1 client private key"},
    };
    for (const auto& c : cases) {
        ClientIdentity identity{
            {root}, PrivateKeyDer{c.format, SecretBytes(c.key_der.begin(), c.key_der.end())}};
        // The identity is moved away, so each case builds a new one, while the const trust is
        // copied and can be used again.
        const auto text = build_error(trust, std::move(identity));
        EXPECT_TRUE(text.starts_with(c.prefix)) << c.name << ": " << text;
    }
}

TEST(TlsPolicy, EnforcedBeforeEveryConnection) {
    const auto base = build_tls_client_config(server_trust::SkipVerification{}, std::nullopt,
                                              generated_alpn_profile());
    ASSERT_TRUE(base);
    struct Case {
        const char* name;
        std::function<void(TlsClientConfig&)> change;
        const char* text;
    };
    const Case cases[] = {
        {"two protocols", [](auto& c) { c.alpn_protocols.push_back("quorvelin/2"); },
         "invalid tls.alpn_protocols: must offer only quorvelin/1"},
        {"no protocol", [](auto& c) { c.alpn_protocols.clear(); },
         "invalid tls.alpn_protocols: must offer only quorvelin/1"},
        {"other protocol", [](auto& c) { c.alpn_protocols = {"quorvelin/2"}; },
         "invalid tls.alpn_protocols: must offer only quorvelin/1"},
        {"classical group first",
         [](auto& c) {
             // Protocol and groups are both wrong in this case, and the expected text names the
             // protocol: ALPN is checked before the groups.
             c.alpn_protocols = {"h2"};
             c.provider = std::make_shared<CryptoProvider>(
                 CryptoProvider{{"X25519", "X25519MLKEM768"}, {"TLS_AES_128_GCM_SHA256"}});
         },
         "invalid tls.alpn_protocols: must offer only quorvelin/1"},
        {"extra group",
         [](auto& c) {
             // A new provider is assigned instead of editing the present one, which the copied
             // config shares with base and so with the other cases.
             c.provider = std::make_shared<CryptoProvider>(
                 CryptoProvider{{"X25519MLKEM768", "X25519"}, {"TLS_AES_128_GCM_SHA256"}});
         },
         "invalid tls.kx_groups: must offer only X25519MLKEM768"},
        {"classical group",
         [](auto& c) {
             c.provider = std::make_shared<CryptoProvider>(
                 CryptoProvider{{"X25519"}, {"TLS_AES_128_GCM_SHA256"}});
         },
         "invalid tls.kx_groups: must offer only X25519MLKEM768"},
    };
    for (const auto& c : cases) {
        auto config = *base;
        c.change(config);
        const auto enforced = enforce_tls_policy(config);
        ASSERT_FALSE(enforced.has_value()) << c.name;
        EXPECT_EQ(fmt_client_error(enforced.error()), c.text) << c.name;
    }

    auto config = *base;
    // These flags are treated differently from the lists above: create_ssl_context refuses the
    // config while they are set, and enforce_tls_policy clears them and succeeds. The policy
    // therefore has to run before the context is made.
    config.early_data = true;
    config.session_resumption = true;
    EXPECT_FALSE(create_ssl_context(config, TlsTransport::TlsOverTcp).has_value());
    ASSERT_TRUE(enforce_tls_policy(config).has_value());
    EXPECT_FALSE(config.early_data);
    EXPECT_FALSE(config.session_resumption);
    EXPECT_TRUE(create_ssl_context(config, TlsTransport::TlsOverTcp).has_value());
}

TEST(SslContextFactory, EveryTransportGetsThePolicy) {
    const auto config = build_tls_client_config(server_trust::SkipVerification{}, std::nullopt,
                                                generated_alpn_profile());
    ASSERT_TRUE(config);
    for (const auto transport :
         {TlsTransport::TlsOverTcp, TlsTransport::Quic, TlsTransport::QuicTlsCallbacks}) {
        SCOPED_TRACE(static_cast<int>(transport));
        auto ctx = create_ssl_context(*config, transport);
        ASSERT_TRUE(ctx.has_value()) << fmt_client_error(ctx.error());
        if (transport != TlsTransport::Quic) {  // OpenSSL's QUIC carries TLS 1.3 only anyway
            EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_3_VERSION);
            EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->get()), TLS1_3_VERSION);
        }
        if (transport == TlsTransport::QuicTlsCallbacks) {
            // QUIC does not use the middlebox compatibility mode of TLS 1.3, and OpenSSL turns
            // that option on by default, so it has to be cleared for this transport.
            EXPECT_EQ(SSL_CTX_get_options(ctx->get()) & SSL_OP_ENABLE_MIDDLEBOX_COMPAT, 0u);
        }
        EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx->get()), SSL_SESS_CACHE_OFF);
        EXPECT_NE(SSL_CTX_get_options(ctx->get()) & SSL_OP_NO_TICKET, 0u);
        // The config was built with SkipVerification, yet the peer is still verified.
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->get()), SSL_VERIFY_PEER);

        SslPtr ssl(SSL_new(ctx->get()));
        ASSERT_TRUE(ssl);
        std::vector<std::string> suites;
        // The call returns a new stack that must be freed here, but the ciphers in it are not
        // owned, so only the stack is released. Comparing the whole list pins the order and shows
        // that no TLS 1.2 suite is left.
        STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl.get());
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
            suites.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
        }
        sk_SSL_CIPHER_free(ciphers);
        EXPECT_EQ(suites, hybrid_kx_crypto_provider()->tls13_cipher_suites);
        // The final dot of a fully qualified name is cut off: "localhost." is sent as "localhost",
        // since the server name extension carries names without it.
        EXPECT_TRUE(set_verified_server_name(*ssl, "localhost.").has_value());
        EXPECT_STREQ(SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name), "localhost");
    }
}

}  // namespace
}  // namespace quorvelin::core

namespace quorvelin::core {
namespace {

TEST(TlsClientConfig, SystemTrustLoadsTheDistributionStore) {
    test::ScopedEnvironment environment;  // neither variable set
    const auto locations = platform_trust_store_locations();
    ASSERT_EQ(locations.files, std::vector<std::string>{X509_get_default_cert_file()});
    std::error_code ec;
    // The overload with an error code does not throw. A lookup that fails returns false and skips
    // the test just as a missing file does.
    if (!std::filesystem::exists(locations.files.front(), ec)) {
        GTEST_SKIP() << "no distribution trust store on this machine";
    }
    EXPECT_EQ(build_error(server_trust::System{}), "built");
}

}  // namespace
}  // namespace quorvelin::core
