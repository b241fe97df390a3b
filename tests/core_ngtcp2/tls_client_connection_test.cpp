/*
 * Runs the QUIC client connection against a test server over real loopback UDP. The fixture starts
 * a server per test, connection_to ties a client connection to the fixture's socket, and Loop then
 * moves datagrams and timers between the two until a predicate holds. The predicate may also act:
 * the key update is retried from inside it until the connection accepts it. The tests cover a
 * request and its response under each cipher suite, handshakes that must fail with a given text,
 * and a peer that stays silent.
 */
#include "quorvelin/core/transport/ngtcp2/tls_client_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "quorvelin/core/request/request_builders.hpp"
#include "quorvelin/core/request/request_frame.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/tls/crypto_provider.hpp"
#include "quorvelin/core/tls/ssl_context_factory.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/protocol/response_header.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core::quic_crypto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty vector and no error, so a wrong path shows up only
// in the caller's checks.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A client context that trusts only the CA at `ca_path`, as a caller's configuration
// builds it; with `only_suite`, that cipher suite alone.
SslCtxPtr context_trusting(const std::filesystem::path& ca_path,
                           std::optional<std::string> only_suite = std::nullopt) {
    auto certificates = parse_certificate_input(read_file(ca_path));
    EXPECT_TRUE(certificates);
    auto tls = build_tls_client_config(server_trust::Custom{std::move(*certificates)}, std::nullopt,
                                       generated_alpn_profile());
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(tls) << fmt_client_error(tls.error());
    if (only_suite) {
        // The provider is replaced by a new one that keeps the key exchange groups and narrows the
        // suites alone; the tests can therefore expect the same group whichever suite they pick.
        tls->provider = std::make_shared<CryptoProvider>(
            CryptoProvider{tls->provider->key_exchange_groups, {*only_suite}});
    }
    auto context = create_ssl_context(*tls, TlsTransport::QuicTlsCallbacks);
    EXPECT_TRUE(context) << fmt_client_error(context.error());
    return std::move(*context);
}

// A UDP socket on loopback, connected to `port` when given.
class UdpSocket {
  public:
    // Non-blocking because Loop::receive reads until recvmsg fails; on a blocking socket that loop
    // would hang once the queue is empty.
    UdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        // Port 0 lets the kernel pick a free port, which local() reads back, so tests running side
        // by side do not collide.
        const auto any = runtime::SocketAddress::ipv4_loopback(0);
        EXPECT_EQ(bind(fd_, any.native(), any.native_length()), 0);
    }
    ~UdpSocket() { close(fd_); }
    // A copy would close the same descriptor a second time.
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Connecting a UDP socket sends nothing. It fixes the peer, so that sendmsg needs no address
    // and datagrams from other senders are not delivered.
    void connect_to(std::uint16_t port) {
        const auto peer = runtime::SocketAddress::ipv4_loopback(port);
        ASSERT_EQ(connect(fd_, peer.native(), peer.native_length()), 0);
    }
    runtime::SocketAddress local() const {
        // Sized for any address family; getsockname cuts off an address that does not fit.
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length), 0);
        return *runtime::SocketAddress::from_native(reinterpret_cast<sockaddr*>(&storage), length);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// A blocking loop over one connection and its socket: sends all it has, waits for a
// datagram or its timer, and hands either over, until `done` or the connection fails or
// `deadline` passes. A failed connection's close goes out before the failure is returned.
class Loop {
  public:
    // Keeps a reference to the connection and the bare descriptor of the socket, so both have to
    // outlive the loop. The output buffer is sized once, for the largest datagram the connection
    // says it writes.
    Loop(TlsClientConnection& connection, const UdpSocket& socket)
        : connection_(connection), fd_(socket.fd()), out_(connection.max_datagram_size()) {}

    // Each round sends first and only then asks `done`, so whatever the last input made due has
    // left before a successful return. `done` runs once per round, and the first true ends the
    // loop, which makes it fit for a step that may succeed only once.
    std::expected<void, std::string> run_until(const std::function<bool()>& done,
                                               Clock::duration within = 10s) {
        const auto deadline = Clock::now() + within;
        for (;;) {
            if (auto flushed = flush(); !flushed)
                return closed(std::move(flushed.error()));
            if (done())
                return {};
            // Tested after `done`, so a condition met in the last moment still counts as success.
            if (Clock::now() >= deadline)
                return std::unexpected(std::string("the test's deadline passed"));
            const auto now = ngtcp2_now();
            const auto expiry = connection_.expiry();
            // Nanoseconds to whole milliseconds, rounded up so that poll does not wake before the
            // timer is due and spin: 2,500,000 ns left gives 2 + 1 = 3 ms.
            const auto until_expiry = expiry <= now ? 0 : (expiry - now) / 1'000'000 + 1;
            const auto until_deadline =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd readable{fd_, POLLIN, 0};
            // The deadline can pass between the check above and this line. Without the clamp to 0
            // the negative rest would turn into a huge unsigned number and no longer limit the
            // wait.
            const auto wait =
                std::min<std::uint64_t>(until_expiry, std::max<long>(until_deadline, 0));
            // A timeout (0) needs no case of its own: receive() then finds nothing and the timer
            // check below does the work.
            if (poll(&readable, 1, static_cast<int>(wait)) < 0)
                return std::unexpected(std::string("poll failed"));
            if (auto received = receive(); !received)
                return closed(std::move(received.error()));
            // Clock and expiry are both read afresh, because poll took time and a datagram just
            // read may have moved the timer.
            if (ngtcp2_now() >= connection_.expiry()) {
                if (auto handled = connection_.handle_expiry(ngtcp2_now()); !handled)
                    return closed(std::move(handled.error()));
            }
        }
    }

    // Sends `bytes` on `stream_id` from where they are, with the datagrams due besides.
    std::expected<void, std::string> send_on(std::int64_t stream_id,
                                             std::span<const std::uint8_t> bytes) {
        // Empty input returns success without sending anything. The `false` below leaves the
        // stream open for more chunks.
        while (!bytes.empty()) {
            auto written = connection_.write_stream(out_, stream_id, bytes, false, ngtcp2_now());
            if (!written)
                return closed(std::move(written.error()));
            // This loop never reads from the socket, so nothing could lift a block while it runs;
            // it gives up here rather than spin. The bytes therefore have to fit what the
            // connection may send at that moment.
            if (written->datagram_length == 0)
                return std::unexpected(std::string("stream blocked"));
            send_datagram(written->datagram_length);
            // Advances by the stream bytes the connection took, not by the datagram's length,
            // which also counts headers and other frames.
            bytes = bytes.subspan(written->taken);
        }
        return {};
    }

    std::size_t datagrams_sent() const { return sent_; }

  private:
    // Writes until the connection has nothing due, reusing one buffer; each datagram is sent
    // before the next one overwrites it.
    std::expected<void, std::string> flush() {
        for (;;) {
            auto written = connection_.write_datagram(out_, ngtcp2_now());
            if (!written)
                return std::unexpected(std::move(written.error()));
            if (*written == 0)
                return {};
            send_datagram(*written);
        }
    }

    std::expected<void, std::string> receive() {
        // No UDP datagram is larger than this, so none is cut short.
        std::array<std::uint8_t, 65536> in;
        for (;;) {
            iovec vector{in.data(), in.size()};
            msghdr message{};
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            const ssize_t length = recvmsg(fd_, &message, 0);
            if (length < 0)
                return {};  // nothing more for now (or the server's port refused us)
            // Stops at the first datagram the connection rejects and leaves later ones in the
            // socket; run_until then sends the close.
            if (auto read = connection_.read_datagram(
                    std::span(in.data(), static_cast<std::size_t>(length)), ngtcp2_now());
                !read)
                return read;
        }
    }

    void send_datagram(std::size_t length) {
        iovec vector{out_.data(), length};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        // A short or failed send is recorded as a test failure but does not stop the loop, and it
        // still counts in sent_.
        EXPECT_EQ(sendmsg(fd_, &message, 0), static_cast<ssize_t>(length));
        ++sent_;
    }

    // Returns the failure it was given even when no close can be written, so a test sees the first
    // cause. A length of 0 means there is nothing to send.
    std::unexpected<std::string> closed(std::string failure) {
        if (auto close = connection_.write_close(out_, 0, "client closed", ngtcp2_now());
            close && *close > 0)
            send_datagram(*close);
        return std::unexpected(std::move(failure));
    }

    TlsClientConnection& connection_;
    int fd_;
    std::vector<std::uint8_t> out_;
    std::size_t sent_ = 0;
};

class TlsClientConnectionTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may use server_
    // without a check.
    void SetUp() override {
        auto server = testserver::TestServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
    }
    void TearDown() override { server_->stop(); }

    std::unique_ptr<TlsClientConnection> connection_to(std::uint16_t port, SSL_CTX& context,
                                                       TlsClientConnectionSettings settings = {}) {
        // Connects the fixture's own socket_, so the Loop has to be built on that same socket; its
        // local address is what the connection is told as its own.
        socket_.connect_to(port);
        auto connection = TlsClientConnection::create(context, "localhost", socket_.local(),
                                                      runtime::SocketAddress::ipv4_loopback(port),
                                                      settings, ngtcp2_now());
        EXPECT_TRUE(connection) << connection.error();
        // Returns null after recording the failure; the tests stop on it with ASSERT_TRUE before
        // they dereference.
        return connection ? std::move(*connection) : nullptr;
    }

    std::unique_ptr<testserver::TestServer> server_;
    UdpSocket socket_;
};

class TlsClientConnectionSuite : public TlsClientConnectionTest,
                                 public ::testing::WithParamInterface<const char*> {};

// With each cipher suite, the request goes out, and its response comes back, under the
// keys of the next phase: ours derived from the handshake's, and the server's.
TEST_P(TlsClientConnectionSuite, CompletesTheHandshakeAndExchangesOneRequestAfterAKeyUpdate) {
    auto context = context_trusting(server_->ca_path(), GetParam());
    auto connection = connection_to(server_->quic_port(), *context);
    ASSERT_TRUE(connection);
    Loop loop(*connection, socket_);
    ASSERT_TRUE(loop.run_until([&] { return connection->handshake_completed(); }));
    const auto alpn = connection->negotiated_alpn();
    EXPECT_EQ(std::string(alpn.begin(), alpn.end()), generated_alpn_profile().protocols.front());
    EXPECT_EQ(connection->negotiated_group(), "X25519MLKEM768");

    // Possible once the server has confirmed the handshake.
    ASSERT_TRUE(
        loop.run_until([&] { return connection->initiate_key_update(ngtcp2_now()).has_value(); }));

    std::vector<std::uint8_t> received;
    bool ended = false;
    // The callback captures the two locals by reference, so they must live through each later
    // run_until. A response may arrive in several pieces, hence the append, and a fin once seen
    // stays set.
    connection->on_stream_data([&](std::int64_t, std::span<const std::uint8_t> bytes, bool fin) {
        received.insert(received.end(), bytes.begin(), bytes.end());
        ended = ended || fin;
    });
    const auto stream = connection->open_bidi_stream();
    ASSERT_TRUE(stream) << stream.error();
    const std::vector<std::uint8_t> id{'k'};
    auto record = build_set_request(1, protocol::wire_item_id_from_bytes(id).value(), SetOptions{},
                                    std::vector<std::uint8_t>(3000, 'v'));
    ASSERT_TRUE(record);
    constexpr std::uint64_t kRequestId = 7;
    // Sent in place, chunk by chunk: the frame outlives every acknowledgement below.
    const auto frame = encode_operation_request(std::move(*record), kRequestId).value();
    for (const auto chunk : frame.chunks())
        ASSERT_TRUE(loop.send_on(*stream, chunk));

    // Filled once and then kept, so the header is not parsed again while the payload is still
    // arriving.
    std::optional<protocol::ResponseHeader> header;
    const auto whole = [&] {
        if (!header) {
            // The result has two layers, an error and a header that may be absent. Both leave
            // `header` empty and the next round tries again, so a malformed response ends in the
            // loop's deadline.
            auto parsed = protocol::parse_response_header(received);
            if (parsed && *parsed)
                header = **parsed;
        }
        return header && received.size() >= header->header_length + header->payload_length;
    };
    ASSERT_TRUE(loop.run_until(whole));
    connection->consumed(*stream, received.size());
    // The response carries the ID given to encode_operation_request, which is how it is matched to
    // its request.
    EXPECT_EQ(header->request_id, kRequestId);
    // Namespace 1 is not opened: the server's answer shows it read the whole SET.
    EXPECT_EQ(header->status, protocol::ResponseStatus::NamespaceNotFound);
    EXPECT_FALSE(ended) << "a response never ends its stream";
    EXPECT_EQ(server_->log().of_kind(testserver::EventKind::Request).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Suites, TlsClientConnectionSuite,
                         ::testing::Values("TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                           "TLS_CHACHA20_POLY1305_SHA256"),
                         [](const auto& row) {
                             std::string name(row.param);
                             // GoogleTest wants unique names made of letters and digits:
                             // TLS_AES_128_GCM_SHA256 becomes TLSAES128GCMSHA256.
                             std::erase(name, '_');
                             return name;
                         });

// The defaults describe a healthy handshake, so each row names only the one thing that is wrong
// and the text it must produce.
struct FailureRow {
    const char* name;
    testserver::AlpnFault alpn = testserver::AlpnFault::Normal;
    bool foreign_ca = false;
    const char* failure;  // a part of the failure's text
};

class TlsClientConnectionFailure : public TlsClientConnectionTest,
                                   public ::testing::WithParamInterface<FailureRow> {};

TEST_P(TlsClientConnectionFailure, EndsTheHandshakeWithAClearError) {
    const FailureRow& row = GetParam();
    // Declared outside the `if` so that the second server lives on until it is stopped at the end.
    std::unique_ptr<testserver::TestServer> other;
    std::filesystem::path ca = server_->ca_path();
    // The client trusts the second server's CA but still connects to the first, whose certificate
    // that CA did not issue.
    if (row.foreign_ca) {
        auto started = testserver::TestServer::start();
        ASSERT_TRUE(started) << started.error();
        other = std::move(*started);
        ca = other->ca_path();
    }
    // Set before the client connects, as the fault has to be in place when the handshake begins.
    if (row.alpn != testserver::AlpnFault::Normal)
        server_->add_fault(testserver::ConnectionFault{.transport = testserver::Transport::Quic,
                                                       .alpn = row.alpn});
    auto context = context_trusting(ca);
    auto connection = connection_to(server_->quic_port(), *context);
    ASSERT_TRUE(connection);
    Loop loop(*connection, socket_);
    const auto outcome = loop.run_until([&] { return connection->handshake_completed(); });
    ASSERT_FALSE(outcome) << "handshake completed";
    EXPECT_THAT(outcome.error(), ::testing::HasSubstr(row.failure));
    // The text handed out by the loop and the one the connection keeps have to agree; closing must
    // not replace it.
    EXPECT_EQ(connection->failure(), outcome.error());
    // The close reaches the server, which lets the connection go at once: without it, the
    // server holds it about 2 s.
    const auto left = server_->quic_connections_gone(1s);
    EXPECT_EQ(left.handshaking + left.open, 0u);
    if (other)
        other->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TlsClientConnectionFailure,
    ::testing::Values(
        FailureRow{.name = "ForeignCa",
                   .foreign_ca = true,
                   .failure = "certificate verify failed: unable to get local issuer certificate"},
        FailureRow{.name = "WrongAlpn",
                   .alpn = testserver::AlpnFault::WrongAlpn,
                   .failure = "QUIC handshake failed: error:0A00006E:SSL routines::bad extension"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(TlsClientConnectionTest, ServerThatNeverAnswersEndsAtTheHandshakeTimeout) {
    // Binding the port matters: datagrams to an unbound one would be refused by the kernel, not
    // met with silence.
    UdpSocket silent;  // bound, never read
    auto context = context_trusting(server_->ca_path());
    auto connection = connection_to(silent.local().port(), *context,
                                    TlsClientConnectionSettings{.handshake_timeout = 500ms});
    ASSERT_TRUE(connection);
    Loop loop(*connection, socket_);
    const auto started = Clock::now();
    // The loop's own limit of 10 s is far above the 500 ms handshake timeout. If it struck first,
    // the text would be "the test's deadline passed" and the comparison below would fail.
    const auto outcome = loop.run_until([&] { return connection->handshake_completed(); }, 10s);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "QUIC handshake timed out");
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_GE(loop.datagrams_sent(), 2u) << "the Initial is sent again before giving up";
}

}  // namespace
}  // namespace quorvelin::core::quic_crypto
