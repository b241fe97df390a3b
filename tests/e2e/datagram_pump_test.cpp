// OpenSSL's QUIC client against the test server with every datagram carried by the
// completion runtime's ring through the datagram pump, and nothing else touching the
// network.
#include "quorvelin/core/transport/quic_completion/datagram_pump.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/client_test_support.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/tls/ssl_context_factory.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/core/transport/quic/bio_address.hpp"
#include "quorvelin/protocol/vu128.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core {
namespace {

namespace ts = testserver;
using namespace e2e;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Runs OpenSSL's QUIC client with a DatagramPump as its network and checks the handshake, a ping
// and the close against the test server. The fixture's client() joins the SSL object to a pump
// opened on the completion runtime, and OpenSSL calls that may have to wait go through drive(),
// which repeats them between flushes and waits. The client must be destroyed before the runtime
// its pump was opened on. This limit applies to each drive() call separately and to the final wait
// for sending, not to a test as a whole.
constexpr auto kPatience = 10s;

// Gives the encoding as bytes that can be appended to a frame: 7 becomes the single byte 0x07.
Bytes vu128(std::uint64_t value) {
    const auto encoded = protocol::encode_vu128(value);
    return Bytes(encoded.view().begin(), encoded.view().end());
}

// A QUIC connection whose only network is the pump, driven the way the connection
// engine drives it: call OpenSSL, flush, and wait for the network while it asks for it.
class PumpedQuicClient {
  public:
    PumpedQuicClient(DatagramPump pump, SslPtr connection)
        : pump_(std::move(pump)), connection_(std::move(connection)) {}

    // Repeats `call` until it succeeds (1) or fails for another reason than waiting
    // for the network; returns OpenSSL's error code (0 for success).
    runtime::Task<int> drive(SSL* object, std::function<int()> call) {
        const runtime::Instant give_up = runtime::Clock::now() + kPatience;
        for (;;) {
            // SSL_get_error() also looks at this thread's error queue, so an entry left by an
            // earlier call could make a plain wait look like a failure.
            ERR_clear_error();
            const int result = call();
            // Flushed before the result is looked at, because a call that succeeds may have queued
            // datagrams too; returning first would leave a written frame sitting in the pump.
            pump_.flush_outgoing();
            if (result == 1) {
                co_return 0;
            }
            const int error = SSL_get_error(object, result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                co_return error;
            }
            if (runtime::Clock::now() >= give_up) {
                // Running out of time is reported as a nonzero code like other failures, so
                // callers only have to compare with 0.
                co_return SSL_ERROR_SYSCALL;
            }
            co_await pump_.wait_for_network(next_event(give_up));
            // Runs after a timer as well as after a datagram, and on the connection even when
            // `object` is a stream, since OpenSSL's timers belong to the connection. Handling
            // events can queue acknowledgements or retransmissions, hence the second flush.
            SSL_handle_events(connection_.get());
            pump_.flush_outgoing();
        }
    }

    // The earlier of `limit` and OpenSSL's next timer. With 25 ms left on the timer and 10 s of
    // patience this is 25 ms from now; with no timer running it is `limit`. Sleeping past the
    // timer would delay retransmissions.
    runtime::Instant next_event(runtime::Instant limit) {
        timeval left{};
        int infinite = 0;
        if (SSL_get_event_timeout(connection_.get(), &left, &infinite) != 1 || infinite != 0) {
            return limit;
        }
        return std::min(limit, runtime::Clock::now() + std::chrono::seconds(left.tv_sec) +
                                   std::chrono::microseconds(left.tv_usec));
    }

    DatagramPump& pump() { return pump_; }
    SSL* connection() { return connection_.get(); }

  private:
    // Declared before the connection and therefore destroyed after it: freeing the connection also
    // frees the BIO taken from this pump.
    DatagramPump pump_;
    SslPtr connection_;
};

class DatagramPumpQuic : public ::testing::Test {
  protected:
    void SetUp() override {
        auto server = ts::TestServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        auto ring = runtime::CompletionRuntime::create();
        ASSERT_TRUE(ring);
        runtime_ = std::move(*ring);
    }

    void TearDown() override {
        // The test body's locals, including its client, are already destroyed here, so no pump
        // still uses the ring.
        runtime_.reset();
        if (server_) {
            server_->stop();
        }
    }

    // A QUIC connection object set up as the transport sets it up, its network the pump.
    std::unique_ptr<PumpedQuicClient> client() {
        const TlsClientConfig tls = tls_config_trusting(*server_);
        auto context = create_ssl_context(tls, TlsTransport::Quic);
        EXPECT_TRUE(context);
        SslPtr connection(SSL_new(context->get()));
        EXPECT_TRUE(connection);
        const auto address = runtime::SocketAddress::ipv4_loopback(server_->quic_port());
        auto pump = DatagramPump::open(*runtime_, address);
        EXPECT_TRUE(pump) << pump.error();
        BIO* network = pump->take_ssl_bio();
        // The connection takes over the BIO. Passing the same one for reading and writing uses up
        // a single reference, so nothing is left to free here.
        SSL_set_bio(connection.get(), network, network);
        BIO_ADDR* peer = BIO_ADDR_new();
        EXPECT_TRUE(to_bio_addr(address, *peer));
        EXPECT_EQ(SSL_set1_initial_peer_addr(connection.get(), peer), 1);
        // OpenSSL copied the address in the call above, so this one can go.
        BIO_ADDR_free(peer);
        // Without this, OpenSSL would block the very thread that runs the ring, and the datagrams
        // it was waiting for could never arrive. Non-blocking calls return and let drive() wait
        // instead.
        EXPECT_EQ(SSL_set_blocking_mode(connection.get(), 0), 1);
        // No stream is created implicitly; ping_on_a_stream() opens its own and reads and writes
        // on that object.
        EXPECT_EQ(SSL_set_default_stream_mode(connection.get(), SSL_DEFAULT_STREAM_MODE_NONE), 1);
        EXPECT_TRUE(set_verified_server_name(*connection, "localhost"));
        return std::make_unique<PumpedQuicClient>(std::move(*pump), std::move(connection));
    }

    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_->block_on(std::move(task));
    }

    std::unique_ptr<ts::TestServer> server_;
    std::unique_ptr<runtime::CompletionRuntime> runtime_;
};

// Connects, opens a stream, sends one ping and returns as many bytes as a correct reply has. The
// contents are left for the caller to compare; an error string names the step that failed.
runtime::Task<std::expected<Bytes, std::string>> ping_on_a_stream(PumpedQuicClient& client,
                                                                  std::uint64_t request_id) {
    SSL* connection = client.connection();
    if (int error = co_await client.drive(connection, [&] { return SSL_connect(connection); });
        error != 0) {
        co_return std::unexpected("handshake: " + std::to_string(error) + " " +
                                  take_openssl_error("connect"));
    }
    SslPtr stream;
    if (int error = co_await client.drive(connection,
                                          [&] {
                                              stream.reset(SSL_new_stream(connection, 0));
                                              // drive() expects 1 for success, whereas
                                              // SSL_new_stream() returns a pointer, so null is
                                              // mapped to -1 to have the error looked up.
                                              return stream ? 1 : -1;
                                          });
        error != 0) {
        co_return std::unexpected("stream: " + std::to_string(error));
    }
    Bytes frame{0x01};
    const Bytes id = vu128(request_id);
    frame.insert(frame.end(), id.begin(), id.end());
    std::size_t written = 0;
    if (int error = co_await client.drive(
            stream.get(),
            [&] { return SSL_write_ex(stream.get(), frame.data(), frame.size(), &written); });
        error != 0 || written != frame.size()) {
        // A short write ends up here too, in which case the code shown is 0.
        co_return std::unexpected("write: " + std::to_string(error));
    }
    // For request ID 7 this comes to seven bytes: 0x00, 0x07, 0x04 and the four letters. Only the
    // length is used below.
    Bytes expected{0x00};
    expected.insert(expected.end(), id.begin(), id.end());
    expected.push_back(0x04);
    expected.insert(expected.end(), {'P', 'O', 'N', 'G'});
    Bytes reply(expected.size());
    std::size_t filled = 0;
    // A read may return part of the reply. If 3 of 7 bytes arrive first, the next read starts at
    // offset 3 and asks for the remaining 4.
    while (filled < reply.size()) {
        std::size_t got = 0;
        if (int error = co_await client.drive(stream.get(),
                                              [&] {
                                                  return SSL_read_ex(stream.get(),
                                                                     reply.data() + filled,
                                                                     reply.size() - filled, &got);
                                              });
            error != 0) {
            co_return std::unexpected("read: " + std::to_string(error));
        }
        filled += got;
    }
    co_return reply;
}

// Starts the close and waits until its datagrams have left the socket.
runtime::Task<void> close_connection(PumpedQuicClient& client) {
    SSL_SHUTDOWN_EX_ARGS args{};
    args.quic_error_code = 0;
    args.quic_reason = "client closed";
    // The result is dropped because a non-blocking shutdown normally returns before the close is
    // complete.
    static_cast<void>(
        SSL_shutdown_ex(client.connection(), SSL_SHUTDOWN_FLAG_NO_BLOCK, &args, sizeof args));
    client.pump().flush_outgoing();
    // Without this wait the coroutine, and block_on() with it, could end while the close was still
    // queued in the pump.
    co_await client.pump().wait_until_sent(runtime::Clock::now() + kPatience);
}

TEST_F(DatagramPumpQuic, HandshakesAndExchangesAPingOnAStream) {
    auto quic = client();
    ASSERT_TRUE(quic);
    auto reply = run(ping_on_a_stream(*quic, 7));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (Bytes{0x00, 0x07, 0x04, 'P', 'O', 'N', 'G'}));

    const unsigned char* alpn = nullptr;
    unsigned alpn_length = 0;
    SSL_get0_alpn_selected(quic->connection(), &alpn, &alpn_length);
    // The selected protocol comes as a pointer and a length with no terminating zero, so the
    // string needs both.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpn_length), "quorvelin/1");

    const auto requests = server_->log().of_kind(ts::EventKind::Request);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].transport, ts::Transport::Quic);
    EXPECT_EQ(requests[0].raw, (Bytes{0x01, 0x07}));
    // QUIC numbers the first bidirectional stream a client opens 0.
    EXPECT_EQ(requests[0].stream_id, 0u);

    const DatagramPumpStats stats = quic->pump().stats();
    EXPECT_GT(stats.received, 0u);
    EXPECT_GT(stats.sent, 0u);
    EXPECT_EQ(stats.dropped_truncated + stats.dropped_foreign + stats.send_losses, 0u);
    EXPECT_FALSE(quic->pump().failure());
}

TEST_F(DatagramPumpQuic, CloseReachesTheServerWithItsCodeAndReason) {
    auto quic = client();
    ASSERT_TRUE(quic);
    // The handshake has to be complete first: QUIC does not carry an application's close code and
    // reason in the packets sent before that.
    ASSERT_TRUE(run(ping_on_a_stream(*quic, 1)));
    run(close_connection(*quic));
    // The server records the close in its own time, so the test waits for the event instead of
    // reading the log at once.
    const auto closed = server_->log().wait_for(
        [](const ts::Event& e) { return e.kind == ts::EventKind::ConnectionClosed; }, 5000ms);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->by_peer);
    EXPECT_EQ(closed->code, 0u);
    EXPECT_EQ(closed->reason, "client closed");
}

}  // namespace
}  // namespace quorvelin::core
