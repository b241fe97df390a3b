/*
 * Pairs a client and a server QUIC connection in one process and passes datagrams between them by
 * hand, without a socket. SetUp makes certificates and both TLS contexts; start() then has to run
 * before trade(), because the server side can only be built from the client's first datagram.
 * trade() carries datagrams both ways until neither side has more, and Recorded collects what the
 * server reports about its streams. The tests use this for stream data, a refused handshake,
 * hostile input and the timing of acknowledgements.
 */
#include "quorvelin/core/transport/ngtcp2/tls_server_connection.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/tls/ssl_context_factory.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/core/transport/ngtcp2/tls_client_connection.hpp"
#include "quorvelin/testserver/certificates.hpp"

namespace quorvelin::core::quic_crypto {
namespace {

// ALPN wire form: a length byte, then the name. "quorvelin/1" has 11 characters, so the array
// takes 12 bytes.
constexpr std::array<unsigned char, 12> kProtocols{11,  'q', 'u', 'o', 'r', 'v',
                                                   'e', 'l', 'i', 'n', '/', '1'};

// `arg` is only a flag here: start() passes a non-null pointer to have the handshake refused, and
// the pointer is not dereferenced.
int select_alpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned int offered_length, void* arg) {
    if (arg != nullptr)
        return SSL_TLSEXT_ERR_ALERT_FATAL;  // a server that speaks no protocol of the client's
    unsigned char* selected = nullptr;
    // The server's list comes first, so its order decides. The result has to be checked, because
    // `selected` is also set when the two lists share nothing.
    if (SSL_select_next_proto(&selected, out_length, kProtocols.data(), kProtocols.size(), offered,
                              offered_length) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = selected;
    // `*out` points into one of the two lists and is not a copy, which is why kProtocols has
    // static storage.
    return SSL_TLSEXT_ERR_OK;
}

// Adds up over all streams and ignores the stream ID, so its totals have a clear meaning only in a
// test that uses one stream.
struct Recorded final : ServerStreamEvents {
    std::vector<std::uint8_t> data;
    bool fin = false;
    std::uint64_t acknowledged = 0;
    std::size_t ids_issued = 0;
    std::optional<std::int64_t> opened;
    void stream_opened(std::int64_t id) override { opened = id; }
    void stream_data(std::int64_t, std::span<const std::uint8_t> bytes, bool f) override {
        data.insert(data.end(), bytes.begin(), bytes.end());
        fin = fin || f;
    }
    void stream_reset(std::int64_t, std::uint64_t) override {}
    void stream_acknowledged(std::int64_t, std::uint64_t length) override {
        // Each call reports a further stretch, not a running total, so the lengths are summed: the
        // 7000-byte reply is done when the sum is 7000.
        acknowledged += length;
    }
    void stream_closed(std::int64_t, std::optional<std::uint64_t>) override {}
    void connection_id_issued(const ngtcp2_cid&) override { ++ids_issued; }
};

// A client and a server connection that trade datagrams in memory.
class ServerPairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto certificates = testserver::generate_certificates(directory_.path);
        ASSERT_TRUE(certificates) << certificates.error();
        server_context_.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX* ctx = server_context_.get();
        // QUIC runs on TLS 1.3 alone.
        ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION), 1);
        // With a single group allowed, the group a test reads after the handshake is certain.
        ASSERT_EQ(SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768"), 1);
        ASSERT_EQ(SSL_CTX_use_certificate(ctx, certificates->server_certificate.get()), 1);
        // Set after the certificate, so OpenSSL can check that the two belong together. The
        // context holds its own references, and `certificates` may go when SetUp returns.
        ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, certificates->server_key.get()), 1);

        std::ifstream in(certificates->ca_path, std::ios::binary);
        const std::vector<std::uint8_t> pem{std::istreambuf_iterator<char>(in),
                                            std::istreambuf_iterator<char>()};
        auto tls =
            build_tls_client_config(server_trust::Custom{parse_certificate_input(pem).value()},
                                    std::nullopt, generated_alpn_profile());
        ASSERT_TRUE(tls);
        client_context_ =
            std::move(create_ssl_context(*tls, TlsTransport::QuicTlsCallbacks).value());
    }

    // Does by hand what a listener would do: takes the client's first datagram, reads its header,
    // picks a connection ID and builds the server from them. The .value() calls throw if a step
    // fails, which ends the test.
    void start(bool refuse_alpn = false) {
        // Set here and not in SetUp because each test decides whether the server refuses.
        SSL_CTX_set_alpn_select_cb(server_context_.get(), select_alpn,
                                   refuse_alpn ? server_context_.get() : nullptr);
        client_ =
            std::move(TlsClientConnection::create(*client_context_, "localhost", client_address_,
                                                  server_address_, {}, ngtcp2_now())
                          .value());
        // `first` is a view into buffer_, so nothing may write to that buffer until the server has
        // read the datagram at the end.
        const std::size_t length = client_->write_datagram(buffer_, ngtcp2_now()).value();
        ASSERT_GT(length, 0U);
        const std::span first(buffer_.data(), length);
        const auto header = TlsServerConnection::accept(first);
        ASSERT_TRUE(header);
        ngtcp2_cid id{};
        // The length has to be set first, since it tells random_bytes how much to fill.
        id.datalen = 16;
        ASSERT_TRUE(random_bytes(id.data, id.datalen));
        // Local address first, then the peer's, so the two stand the other way round from the
        // client's create().
        server_ = std::move(TlsServerConnection::create(SslPtr(SSL_new(server_context_.get())),
                                                        *header, id, server_address_,
                                                        client_address_, {}, events_, ngtcp2_now())
                                .value());
        // accept() only looked at the header, so the same datagram is now fed to the connection.
        // The result is dropped because a refusal stays in failure(), where trade() finds it.
        static_cast<void>(server_->read_datagram(first, ngtcp2_now()));
    }

    // Trades everything both sides have until neither has more; the failure once one failed.
    std::expected<void, std::string> trade() {
        // The limit keeps two sides that go on answering each other from hanging the test. Timers
        // are not run here, so trade() moves only what is ready now.
        for (int round = 0; round < 50; ++round) {
            bool moved = false;
            for (;;) {
                auto written = client_->write_datagram(buffer_, ngtcp2_now());
                // A write error ends the loop just as an empty write does; the failure() checks at
                // the end tell the two apart.
                if (!written || *written == 0)
                    break;
                moved = true;
                if (auto read =
                        server_->read_datagram(std::span(buffer_.data(), *written), ngtcp2_now());
                    !read)
                    return std::unexpected("server: " + read.error());
            }
            for (;;) {
                auto written = server_->write_datagram(buffer_, ngtcp2_now());
                if (!written || *written == 0)
                    break;
                moved = true;
                // Both directions share buffer_, so each datagram has to be read before the next
                // is written.
                if (auto read =
                        client_->read_datagram(std::span(buffer_.data(), *written), ngtcp2_now());
                    !read)
                    return std::unexpected("client: " + read.error());
            }
            // Quiet only when a whole round moved nothing: a datagram from the server may give the
            // client something new to send.
            if (!moved)
                break;
        }
        if (client_->failure())
            return std::unexpected("client: " + *client_->failure());
        if (server_->failure())
            return std::unexpected("server: " + *server_->failure());
        return {};
    }

    // The process ID keeps test processes running side by side apart. Declared first in the
    // fixture, the directory is removed after the other members are gone.
    struct TemporaryDirectory {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("quorvelin-server-pair-" + std::to_string(::getpid()));
        ~TemporaryDirectory() { std::filesystem::remove_all(path); }
    } directory_;
    // These ports are only labels for the two ends; nothing is bound to them.
    runtime::SocketAddress client_address_ = runtime::SocketAddress::ipv4_loopback(40001);
    runtime::SocketAddress server_address_ = runtime::SocketAddress::ipv4_loopback(40002);
    SslCtxPtr server_context_;
    SslCtxPtr client_context_;
    // Stands before server_ because members are destroyed in reverse order: the server, which is
    // given this object, goes first.
    Recorded events_;
    std::unique_ptr<TlsClientConnection> client_;
    std::unique_ptr<TlsServerConnection> server_;
    std::array<std::uint8_t, 65536> buffer_{};
};

// Both sides agree on the handshake, and stream data goes both ways: the server's reply is
// sent from the caller's buffer and every byte of it is reported acknowledged.
TEST_F(ServerPairTest, HandshakesAndCarriesAStreamBothWays) {
    start();
    {
        const auto traded = trade();
        ASSERT_TRUE(traded) << traded.error();
    }
    ASSERT_TRUE(client_->handshake_completed());
    ASSERT_TRUE(server_->handshake_completed());
    EXPECT_EQ(server_->negotiated_group(), "X25519MLKEM768");
    const auto alpn = server_->negotiated_alpn();
    EXPECT_EQ(std::string(alpn.begin(), alpn.end()), "quorvelin/1");
    EXPECT_GE(events_.ids_issued, 1U);  // spare connection IDs for the client to route by

    const std::int64_t stream = client_->open_bidi_stream().value();
    const std::vector<std::uint8_t> request(5000, 'q');
    std::span<const std::uint8_t> left(request);
    // Each call offers the rest of the request together with the end of the stream; the end goes
    // out only with the last byte. The client hears nothing back inside this loop, so all 5000
    // bytes must fit what it may send unacknowledged.
    while (!left.empty()) {
        const auto written =
            client_->write_stream(buffer_, stream, left, true, ngtcp2_now()).value();
        // A blocked stream would write nothing and take nothing, and the loop would never end
        // without this stop.
        ASSERT_GT(written.datagram_length, 0U);
        left = left.subspan(written.taken);
        ASSERT_TRUE(server_->read_datagram(std::span(buffer_.data(), written.datagram_length),
                                           ngtcp2_now()));
    }
    {
        const auto traded = trade();
        ASSERT_TRUE(traded) << traded.error();
    }
    EXPECT_EQ(events_.opened, stream);
    EXPECT_EQ(events_.data, request);
    EXPECT_TRUE(events_.fin);

    std::vector<std::uint8_t> received;
    // Set before the server replies, so no part of the reply can arrive without a receiver.
    client_->on_stream_data([&](std::int64_t, std::span<const std::uint8_t> bytes, bool) {
        received.insert(received.end(), bytes.begin(), bytes.end());
    });
    // Must stay alive and unchanged until the last acknowledgement, since a lost datagram would be
    // sent again from these bytes.
    const std::vector<std::uint8_t> reply(7000, 'r');
    std::span<const std::uint8_t> unsent(reply);
    while (!unsent.empty()) {
        const auto written =
            server_->write_stream(buffer_, stream, unsent, false, ngtcp2_now()).value();
        ASSERT_GT(written.datagram_length, 0U);
        unsent = unsent.subspan(written.taken);
        ASSERT_TRUE(client_->read_datagram(std::span(buffer_.data(), written.datagram_length),
                                           ngtcp2_now()));
    }
    {
        // The client's last acknowledgements travel here; without this round the count below could
        // fall short of 7000.
        const auto traded = trade();
        ASSERT_TRUE(traded) << traded.error();
    }
    EXPECT_EQ(received, reply);
    EXPECT_EQ(events_.acknowledged, reply.size());
}

// A refused handshake ends both sides with a close that names it, not a silent timeout.
TEST_F(ServerPairTest, RefusedHandshakeEndsWithAClose) {
    start(true);
    EXPECT_FALSE(trade());
    ASSERT_TRUE(server_->failure());
    EXPECT_NE(server_->failure()->find("QUIC handshake failed"), std::string::npos);
    // trade() stops at the failure and sends no close, so the test writes it and carries it over
    // itself.
    const std::size_t close = server_->write_close(buffer_, 0, {}, ngtcp2_now()).value();
    ASSERT_GT(close, 0U);
    // Reading a close may itself be reported as an error, so the result is dropped and the stored
    // failure is examined.
    static_cast<void>(client_->read_datagram(std::span(buffer_.data(), close), ngtcp2_now()));
    ASSERT_TRUE(client_->failure());
    EXPECT_NE(client_->failure()->find("closed by peer with transport error"), std::string::npos)
        << *client_->failure();
}

// Datagrams that are no first Initial are turned away before a connection exists; after the
// handshake, garbage addressed to the connection is dropped and the connection carries on.
TEST_F(ServerPairTest, HostileDatagramsNeitherStartNorBreakAConnection) {
    const std::vector<std::vector<std::uint8_t>> not_initial = {
        {},
        {0x40, 0x01, 0x02},                             // a short header
        {0xc0, 0x00, 0x00, 0x00, 0x01, 0x08, 1, 2, 3},  // an Initial cut short
        std::vector<std::uint8_t>(1200, 0xff),          // all ones
        [] {                                            // an Initial of another version
            // Full size, so its length is no reason to refuse it. Bytes 1 to 4 hold the version,
            // here 0000002a; byte 5 gives an 8-byte destination ID in bytes 6 to 13, and byte 14
            // the length of the source ID.
            std::vector<std::uint8_t> d(1200, 0);
            d[0] = 0xc0;
            d[4] = 0x2a;
            d[5] = 8;
            d[14] = 8;
            return d;
        }(),
    };
    for (const auto& datagram : not_initial)
        EXPECT_FALSE(TlsServerConnection::accept(datagram)) << datagram.size();

    start();
    {
        const auto traded = trade();
        ASSERT_TRUE(traded) << traded.error();
    }
    std::vector<std::uint8_t> garbage(1200);
    // A short header, a long header of type Initial and one of type Handshake, so that different
    // parsing paths meet the random bytes.
    for (std::uint8_t first : {std::uint8_t{0x40}, std::uint8_t{0xc0}, std::uint8_t{0xe0}}) {
        ASSERT_TRUE(random_bytes(garbage.data(), garbage.size()));
        // Has to follow the random fill, which would otherwise overwrite it.
        garbage[0] = first;
        static_cast<void>(server_->read_datagram(garbage, ngtcp2_now()));
        EXPECT_FALSE(server_->failure()) << int{first};
    }
    {
        // The server has to stay usable as well as unfailed: a further exchange must end without
        // an error on either side.
        const auto traded = trade();
        EXPECT_TRUE(traded) << traded.error();
    }
}

// A request answered at once carries its acknowledgement on the answer, the first request
// as well as the second: none is left owed to go alone, in a datagram and a wake-up of its
// own, once the acknowledgement delay runs out.
TEST_F(ServerPairTest, AcknowledgesEachRequestOnItsReply) {
    start();
    {
        const auto traded = trade();
        ASSERT_TRUE(traded) << traded.error();
    }
    const std::int64_t stream = client_->open_bidi_stream().value();
    const std::vector<std::uint8_t> request(3, 'q');
    const std::vector<std::uint8_t> reply(8, 'r');
    // The reply needs a buffer of its own: the server writes to buffer_ again below, before the
    // client has read this datagram.
    std::array<std::uint8_t, 2048> answer{};
    // From here on the test moves the clock itself and passes it to each call, so the delay does
    // not depend on how fast the machine runs. It starts from the real time because trade() has
    // already used that, and time must not run backwards.
    ngtcp2_tstamp now = ngtcp2_now();
    for (int round = 0; round < 4; ++round) {
        const auto sent = client_->write_stream(buffer_, stream, request, false, now).value();
        ASSERT_GT(sent.datagram_length, 0U);
        ASSERT_TRUE(server_->read_datagram(std::span(buffer_.data(), sent.datagram_length), now));
        const auto replied = server_->write_stream(answer, stream, reply, false, now).value();
        ASSERT_GT(replied.datagram_length, 0U);
        // Past any acknowledgement delay on loopback, well before a probe is due.
        now += 5 * NGTCP2_MILLISECONDS;
        // An acknowledgement still owed would become due through this timer, so it has to run
        // before the check that nothing is left to send.
        if (now >= server_->expiry()) {
            ASSERT_TRUE(server_->handle_expiry(now));
        }
        EXPECT_EQ(server_->write_datagram(buffer_, now).value(), 0U) << "request " << round;
        // Read only after the check, so that no answer from the client can influence what the
        // server wants to send.
        ASSERT_TRUE(client_->read_datagram(std::span(answer.data(), replied.datagram_length), now));
    }
}

}  // namespace
}  // namespace quorvelin::core::quic_crypto
