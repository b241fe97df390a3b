#include "quorvelin/core/transport/tcp/tls_session.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <semaphore>
#include <string>
#include <vector>

#include "core/tls/test_pki.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/tls/ssl_context_factory.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::core {
namespace {

using namespace std::chrono_literals;

std::uint8_t pattern_byte(std::size_t index) {
    return static_cast<std::uint8_t>(index * 131 + (index >> 12));
}

struct ClientSide {
    bool send_waited = false;  // the writer's flush was waiting on a full socket
    std::size_t encrypted = 0;
    std::string read_error;
};

// Encrypts the pattern slice by slice, sending as the session asks, until TLS refuses.
runtime::Task<void> write_until_refused(TlsSession& session, ClientSide& side, bool& writing) {
    std::vector<std::uint8_t> slice(1 << 20);
    while (side.encrypted < (64u << 20)) {
        for (std::size_t i = 0; i < slice.size(); ++i) {
            slice[i] = pattern_byte(side.encrypted + i);
        }
        auto written = session.write(slice);
        if (!written) {
            break;
        }
        side.encrypted += *written;
        if (session.send_due() && !co_await session.flush()) {
            break;
        }
    }
    (void)co_await session.flush();
    writing = false;
}

runtime::Task<ClientSide> write_while_a_read_fails(SslPtr ssl, std::uint16_t port,
                                                   std::binary_semaphore& send_waits) {
    ClientSide side;
    auto stream = co_await runtime::readiness::TcpStream::connect(
        runtime::SocketAddress::ipv4_loopback(port));
    auto session = TlsSession::create(std::move(ssl), std::move(stream.value())).value();
    (co_await session.handshake()).value();
    bool writing = true;
    runtime::ReadinessRuntime::current()->spawn(write_until_refused(session, side, writing));
    // The server reads nothing yet: the writer runs until its flush waits for room.
    co_await runtime::sleep_for(20ms);
    side.send_waited = writing;
    send_waits.release();
    std::array<std::uint8_t, 16> into{};
    auto read = co_await session.read(into);
    side.read_error = read ? std::string() : read.error();
    while (writing) {
        co_await runtime::sleep_for(1ms);
    }
    co_return side;
}

// A reader's failure makes TLS write an alert while the writer's flush waits for the socket
// with records of its own: the alert must leave behind them, and none of them may be lost.
TEST(TlsSession, AnAlertWrittenWhileAFlushWaitsLeavesBehindItsRecords) {
    const test::Issued root = test::issue("Test Root", nullptr);
    const test::Issued leaf = test::issue("localhost", &root, "DNS:localhost,IP:127.0.0.1");
    std::binary_semaphore send_waits{0};
    std::vector<std::uint8_t> received;
    bool alert_seen = false;
    test::ServerSettings settings;
    settings.chain = {leaf.certificate.get()};
    settings.key = leaf.key.get();
    settings.after_handshake = [&](SSL& ssl, int fd) {
        if (!send_waits.try_acquire_for(30s)) {
            return;
        }
        // A record no key opens: the client's read fails and TLS answers with an alert.
        std::array<std::uint8_t, 5 + 32> bogus{0x17, 0x03, 0x03, 0x00, 0x20};
        (void)::send(fd, bogus.data(), bogus.size(), MSG_NOSIGNAL);
        std::vector<std::uint8_t> chunk(1 << 16);
        for (;;) {
            const int got = SSL_read(&ssl, chunk.data(), static_cast<int>(chunk.size()));
            if (got <= 0) {
                alert_seen =
                    ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_SSLV3_ALERT_BAD_RECORD_MAC;
                break;
            }
            received.insert(received.end(), chunk.begin(), chunk.begin() + got);
        }
    };
    test::LoopbackTlsServer server(settings);

    server_trust::Custom trust;
    trust.certificates.push_back(test::der_of(root.certificate.get()));
    auto config = build_tls_client_config(trust, std::nullopt, generated_alpn_profile()).value();
    auto context = create_ssl_context(config, TlsTransport::TlsOverTcp).value();
    SslPtr ssl(SSL_new(context.get()));
    ASSERT_TRUE(set_verified_server_name(*ssl, "localhost").has_value());
    SSL_set_connect_state(ssl.get());

    auto runtime = runtime::ReadinessRuntime::create().value();
    const ClientSide side =
        runtime->block_on(write_while_a_read_fails(std::move(ssl), server.port(), send_waits));
    server.finish();
    ERR_clear_error();

    ASSERT_TRUE(side.send_waited) << "the socket never filled";
    EXPECT_NE(side.read_error.find("TLS read"), std::string::npos) << side.read_error;
    EXPECT_TRUE(alert_seen);
    ASSERT_GT(received.size(), 0u);
    EXPECT_LE(received.size(), side.encrypted);
    std::size_t first_wrong = 0;
    while (first_wrong < received.size() && received[first_wrong] == pattern_byte(first_wrong)) {
        ++first_wrong;
    }
    EXPECT_EQ(first_wrong, received.size());
}

struct EndSeen {
    bool close_notify_sent = false;  // by the client, as its session reports
    bool cut = false;
    std::size_t encrypted = 0;
};

// Encrypts `total` bytes of the pattern (or until a flush is cut at a full socket, when
// `cut_flushes`), then ends the session as a retired lane does.
runtime::Task<EndSeen> send_then_end(SslPtr ssl, std::uint16_t port, std::size_t total,
                                     bool cut_flushes, std::binary_semaphore& ended,
                                     const std::atomic<bool>& server_done) {
    EndSeen seen;
    auto stream = co_await runtime::readiness::TcpStream::connect(
        runtime::SocketAddress::ipv4_loopback(port));
    auto session = TlsSession::create(std::move(ssl), std::move(stream.value())).value();
    (co_await session.handshake()).value();
    std::vector<std::uint8_t> slice(1 << 20);
    while (seen.encrypted < total && !session.cut()) {
        for (std::size_t i = 0; i < slice.size(); ++i) {
            slice[i] = pattern_byte(seen.encrypted + i);
        }
        seen.encrypted += session.write(slice).value();
        // The server reads nothing yet: a flush waits once the socket is full.
        if (cut_flushes) {
            (void)co_await runtime::with_timeout(20ms, session.flush());
        } else {
            (co_await session.flush()).value();
        }
    }
    co_await session.shutdown();
    seen.close_notify_sent = (SSL_get_shutdown(&session.ssl()) & SSL_SENT_SHUTDOWN) != 0;
    seen.cut = session.cut();
    ended.release();
    // The socket stays open until the server has read all: a close with bytes unread
    // would reset the connection under it.
    while (!server_done.load()) {
        co_await runtime::sleep_for(1ms);
    }
    co_return seen;
}

// A session ends with close_notify after records that all went out; after a flush cut
// short the stream ends without it, as the records before it break off: the server then
// reads what arrived whole and finds the end of the stream, not a record made of the cut
// one and the close_notify behind it.
TEST(TlsSession, AStreamCutInARecordEndsWithoutCloseNotify) {
    const test::Issued root = test::issue("Test Root", nullptr);
    const test::Issued leaf = test::issue("localhost", &root, "DNS:localhost,IP:127.0.0.1");
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "flush cut short" : "flushes complete");
        std::binary_semaphore ended{0};
        std::atomic<bool> server_done{false};
        std::vector<std::uint8_t> received;
        int end_code = 0;
        std::string end_reason;
        test::ServerSettings settings;
        settings.chain = {leaf.certificate.get()};
        settings.key = leaf.key.get();
        settings.after_handshake = [&](SSL& ssl, int /*fd*/) {
            if (ended.try_acquire_for(30s)) {
                std::vector<std::uint8_t> chunk(1 << 16);
                for (;;) {
                    const int got = SSL_read(&ssl, chunk.data(), static_cast<int>(chunk.size()));
                    if (got <= 0) {
                        end_code = SSL_get_error(&ssl, got);
                        end_reason = ERR_reason_error_string(ERR_peek_last_error()) != nullptr
                                         ? ERR_reason_error_string(ERR_peek_last_error())
                                         : "";
                        break;
                    }
                    received.insert(received.end(), chunk.begin(), chunk.begin() + got);
                }
            }
            server_done.store(true);
        };
        test::LoopbackTlsServer server(settings);

        server_trust::Custom trust;
        trust.certificates.push_back(test::der_of(root.certificate.get()));
        auto config =
            build_tls_client_config(trust, std::nullopt, generated_alpn_profile()).value();
        auto context = create_ssl_context(config, TlsTransport::TlsOverTcp).value();
        SslPtr ssl(SSL_new(context.get()));
        ASSERT_TRUE(set_verified_server_name(*ssl, "localhost").has_value());
        SSL_set_connect_state(ssl.get());

        auto runtime = runtime::ReadinessRuntime::create().value();
        const EndSeen seen = runtime->block_on(send_then_end(std::move(ssl), server.port(),
                                                             cut ? (64u << 20) : (64u << 10), cut,
                                                             ended, server_done));
        server.finish();
        ERR_clear_error();

        ASSERT_EQ(seen.cut, cut) << "the socket never filled";
        EXPECT_EQ(seen.close_notify_sent, !cut);
        if (cut) {
            EXPECT_NE(end_code, SSL_ERROR_ZERO_RETURN);
            EXPECT_NE(end_reason.find("unexpected eof"), std::string::npos) << end_reason;
            EXPECT_LT(received.size(), seen.encrypted);
        } else {
            EXPECT_EQ(end_code, SSL_ERROR_ZERO_RETURN) << end_reason;
            EXPECT_EQ(received.size(), seen.encrypted);
        }
        std::size_t first_wrong = 0;
        while (first_wrong < received.size() && received[first_wrong] == pattern_byte(first_wrong))
            ++first_wrong;
        EXPECT_EQ(first_wrong, received.size());
    }
}

}  // namespace
}  // namespace quorvelin::core
