#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/tls/test_pki.hpp"
#include "quorvelin/core/tls/ssl_context_factory.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/core/tls/tls_policy.hpp"

namespace quorvelin::core {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

bool in_progress(SSL* ssl, int result) {
    const int error = SSL_get_error(ssl, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// An OpenSSL QUIC server on 127.0.0.1, driven without blocking by a thread of its own until
// the test stops it.
class LoopbackQuicServer {
  public:
    explicit LoopbackQuicServer(test::ServerSettings settings) : settings_(std::move(settings)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        auto address = loopback(0);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot bind a UDP socket on loopback";
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackQuicServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        close(fd_);
    }

    std::uint16_t port() const { return port_; }
    // Whether the server's side of the handshake has ended, one way or the other.
    bool settled() const { return settled_; }
    bool handshake_ok() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return handshake_ok_;
    }

  private:
    static int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                           const unsigned char*, unsigned int, void* arg) {
        const auto* self = static_cast<const LoopbackQuicServer*>(arg);
        if (!self->settings_.alpn) {
            return SSL_TLSEXT_ERR_ALERT_FATAL;  // QUIC has no connection without ALPN
        }
        *out = reinterpret_cast<const unsigned char*>(self->settings_.alpn->data());
        *out_length = static_cast<unsigned char>(self->settings_.alpn->size());
        return SSL_TLSEXT_ERR_OK;
    }

    void serve() {
        SslCtxPtr ctx(SSL_CTX_new(OSSL_QUIC_server_method()));
        SSL_CTX_set1_groups_list(ctx.get(), settings_.groups.c_str());
        SSL_CTX_use_certificate(ctx.get(), settings_.chain.front());
        for (std::size_t i = 1; i < settings_.chain.size(); ++i) {
            SSL_CTX_add1_chain_cert(ctx.get(), settings_.chain[i]);
        }
        SSL_CTX_use_PrivateKey(ctx.get(), settings_.key);
        SSL_CTX_set_alpn_select_cb(ctx.get(), &LoopbackQuicServer::select_alpn, this);
        SslPtr listener(SSL_new_listener(ctx.get(), 0));
        BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
        SSL_set_bio(listener.get(), bio, bio);
        SSL_set_blocking_mode(listener.get(), 0);
        if (SSL_listen(listener.get()) != 1) {
            ADD_FAILURE() << "QUIC listener failed";
            return;
        }
        SslPtr connection;
        const auto deadline = Clock::now() + 20s;
        while (!stop_ && Clock::now() < deadline) {
            SSL_handle_events(listener.get());
            if (!connection) {
                connection.reset(
                    SSL_accept_connection(listener.get(), SSL_ACCEPT_CONNECTION_NO_BLOCK));
                if (connection) {
                    SSL_set_blocking_mode(connection.get(), 0);
                }
            }
            if (connection && !settled_) {
                const int result = SSL_do_handshake(connection.get());
                if (result == 1) {
                    handshake_ok_ = true;
                    settled_ = true;
                } else if (!in_progress(connection.get(), result)) {
                    settled_ = true;
                }
            } else if (connection) {
                SSL_handle_events(connection.get());
            }
            std::this_thread::sleep_for(1ms);
        }
        ERR_clear_error();
    }

    test::ServerSettings settings_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<bool> settled_ = false;
    bool handshake_ok_ = false;
};

struct QuicOutcome {
    bool handshake_ok = false;
    long verify_result = X509_V_OK;
    std::string alpn;
    std::string group;
    std::optional<ClientError> alpn_error;
};

QuicOutcome connect_quic(const TlsClientConfig& config, const LoopbackQuicServer& server_side,
                         std::string_view server_name) {
    QuicOutcome outcome;
    auto ctx = create_ssl_context(config, TlsTransport::Quic);
    if (!ctx) {
        ADD_FAILURE() << fmt_client_error(ctx.error());
        return outcome;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const auto server = loopback(server_side.port());
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    SslPtr ssl(SSL_new(ctx->get()));
    BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
    SSL_set_bio(ssl.get(), bio, bio);
    std::unique_ptr<BIO_ADDR, OpensslDeleter<BIO_ADDR_free>> peer(BIO_ADDR_new());
    BIO_ADDR_rawmake(peer.get(), AF_INET, &server.sin_addr, sizeof server.sin_addr,
                     server.sin_port);
    EXPECT_EQ(SSL_set1_initial_peer_addr(ssl.get(), peer.get()), 1);
    EXPECT_TRUE(set_verified_server_name(*ssl, server_name).has_value());
    SSL_set_blocking_mode(ssl.get(), 0);
    const auto deadline = Clock::now() + 15s;
    for (;;) {
        const int result = SSL_connect(ssl.get());
        if (result == 1) {
            outcome.handshake_ok = true;
            break;
        }
        if (!in_progress(ssl.get(), result) || Clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    outcome.verify_result = SSL_get_verify_result(ssl.get());
    if (outcome.handshake_ok) {
        const unsigned char* alpn = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(ssl.get(), &alpn, &length);
        outcome.alpn.assign(reinterpret_cast<const char*>(alpn), length);
        const char* group = SSL_get0_group_name(ssl.get());
        outcome.group = group ? group : "";
        if (auto checked = check_negotiated_alpn(generated_alpn_profile(),
                                                 std::span<const std::uint8_t>(alpn, length));
            !checked) {
            outcome.alpn_error = checked.error();
        }
        // Keep the connection alive until the server has read the client's Finished.
        while (!server_side.settled() && Clock::now() < deadline) {
            SSL_handle_events(ssl.get());
            std::this_thread::sleep_for(1ms);
        }
    }
    ssl.reset();
    close(fd);
    ERR_clear_error();
    return outcome;
}

struct QuicPki {
    test::Issued root = test::issue("QUIC Root", nullptr);
    test::Issued server = test::issue("localhost", &root, "DNS:localhost,IP:127.0.0.1");

    test::ServerSettings settings() const {
        test::ServerSettings s;
        s.chain = {server.certificate.get()};
        s.key = server.key.get();
        return s;
    }
    TlsClientConfig client_config() const {
        auto config =
            build_tls_client_config(server_trust::Custom{{test::der_of(root.certificate.get())}},
                                    std::nullopt, generated_alpn_profile());
        EXPECT_TRUE(config.has_value());
        return config ? std::move(*config) : TlsClientConfig{};
    }
};

TEST(QuicHandshake, Cases) {
    const QuicPki pki;
    struct Case {
        const char* name;
        void (*adjust)(test::ServerSettings&);
        const char* server_name;
        bool ok;
    };
    const Case cases[] = {
        {"hybrid group and quorvelin/1", [](test::ServerSettings&) {}, "localhost", true},
        {"server offers only X25519", [](test::ServerSettings& s) { s.groups = "X25519"; },
         "localhost", false},
        {"server selects no ALPN", [](test::ServerSettings& s) { s.alpn.reset(); }, "localhost",
         false},
        {"wrong server name", [](test::ServerSettings&) {}, "other.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = pki.settings();
        c.adjust(settings);
        LoopbackQuicServer server(settings);
        const auto outcome = connect_quic(pki.client_config(), server, c.server_name);
        EXPECT_EQ(outcome.handshake_ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(outcome.alpn, "quorvelin/1");
            EXPECT_EQ(outcome.group, "X25519MLKEM768");
            EXPECT_FALSE(outcome.alpn_error.has_value());
            EXPECT_TRUE(server.handshake_ok());
        }
    }
}

}  // namespace
}  // namespace quorvelin::core
