// What only QUIC has: many streams, stream signals, connection closes, server streams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

namespace quorvelin::testserver {
namespace {

class QuicTest : public TransportTest {
  protected:
    // Waits for an event of `kind` while keeping the client's connection running.
    std::optional<Event> logged(wire::QuicClient& client, EventKind kind) {
        const auto deadline = wire::after(2000ms);
        while (wire::Clock::now() < deadline) {
            client.pump(wire::after(20ms));
            if (auto found = server->log().wait_for(
                    [kind](const Event& e) { return e.kind == kind; }, 1ms)) {
                return found;
            }
        }
        return std::nullopt;
    }
};

TEST_F(QuicTest, ManyStreamsAtOnceEachCarryingRequestsInSequence) {
    auto client = wire::QuicClient::connect(server->quic_port(), tls);
    ASSERT_TRUE(client) << client.error();
    // As many streams as the server's QUIC stack lets a client hold open at once.
    constexpr std::size_t kStreams = 100;
    std::vector<std::unique_ptr<wire::QuicStreamChannel>> streams;
    for (std::size_t i = 0; i < kStreams; ++i) {
        streams.push_back((*client)->open_stream());
        ASSERT_TRUE(streams.back()) << i;
    }
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < kStreams; ++i) {
            ASSERT_TRUE(
                streams[i]->write(wire::ping_frame(i * 10 + round), wire::after(wire::kPatience)));
        }
        for (std::size_t i = 0; i < kStreams; ++i) {
            const auto reply = wire::read_response(*streams[i]);
            ASSERT_TRUE(reply) << i;
            EXPECT_EQ(reply->request_id, i * 10 + round);
        }
    }
    std::set<std::uint64_t> stream_ids;
    for (const auto& event : server->log().of_kind(EventKind::Request))
        stream_ids.insert(*event.stream_id);
    EXPECT_EQ(stream_ids.size(), kStreams);
}

// Replies written in one pass share datagrams: requests that arrive together on many
// streams are answered in a few datagrams, where one request at a time takes one each.
TEST_F(QuicTest, RepliesOfRequestsInFlightTogetherShareDatagrams) {
    if (!server->quic_datagrams())
        GTEST_SKIP() << "this listener does not count its datagrams";
    auto client = wire::QuicClient::connect(server->quic_port(), tls);
    ASSERT_TRUE(client) << client.error();
    constexpr std::size_t kStreams = 64;
    std::vector<std::unique_ptr<wire::QuicStreamChannel>> streams;
    for (std::size_t i = 0; i < kStreams; ++i)
        streams.push_back((*client)->open_stream());
    const auto round_trip = [&streams](std::size_t i, std::uint64_t id) {
        EXPECT_TRUE(streams[i]->write(wire::ping_frame(id), wire::after(wire::kPatience)));
        const auto reply = wire::read_response(*streams[i]);
        EXPECT_TRUE(reply && reply->request_id == id) << id;
    };
    const auto sent = [this] { return server->quic_datagrams()->sent; };

    // The counts are published after a pass's datagrams go: the last one may lag.
    constexpr std::size_t kAlone = 8;
    round_trip(0, 0);
    const std::uint64_t before_alone = sent();
    for (std::size_t i = 1; i <= kAlone; ++i)
        round_trip(i, i);
    EXPECT_GE(sent() - before_alone, kAlone - 1);

    // The stall holds every request in the socket until one pass reads them all.
    const std::uint64_t before = sent();
    server->stall_for(1000ms);
    const auto stall_ends = wire::after(1000ms);
    for (std::size_t i = 0; i < kStreams; ++i)
        ASSERT_TRUE(streams[i]->write(wire::ping_frame(100 + i), wire::after(wire::kPatience)));
    ASSERT_LT(wire::Clock::now(), stall_ends) << "the requests took longer than the stall";
    for (std::size_t i = 0; i < kStreams; ++i) {
        const auto reply = wire::read_response(*streams[i]);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->request_id, 100 + i);
    }
    // A round trip after them: the pass that answered them has published its count.
    round_trip(0, 1000);
    EXPECT_LE(sent() - before, kStreams / 8 + 2);
}

TEST_F(QuicTest, StreamSignalsAndTheCloseAreLogged) {
    auto client = wire::QuicClient::connect(server->quic_port(), tls);
    ASSERT_TRUE(client) << client.error();
    auto stream = (*client)->open_stream();
    ASSERT_TRUE(stream->write(wire::ping_frame(1), wire::after(wire::kPatience)));
    ASSERT_TRUE(wire::read_response(*stream));
    const std::uint64_t id = stream->id();

    // Resetting the sending part shows as a reset; dropping the stream then stops
    // the server's sending part with code 0.
    stream->reset(7);
    stream.reset();
    const auto reset = logged(**client, EventKind::StreamReset);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->stream_id, id);
    EXPECT_EQ(reset->code, 7u);
    const auto stop = logged(**client, EventKind::StopSending);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->stream_id, id);
    EXPECT_EQ(stop->code, 0u);

    (*client)->close(5, "done here");
    const auto closed = server->log().wait_for(
        [](const Event& e) { return e.kind == EventKind::ConnectionClosed; }, 2000ms);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 5u);
    EXPECT_EQ(closed->reason, "done here");
    EXPECT_TRUE(closed->by_peer);
    EXPECT_FALSE(closed->transport_error);
}

// The server counts the connections it holds, and keeps nothing of one that has ended: a
// server that lives through many connections does not grow with them.
TEST_F(QuicTest, ConnectionsAreCountedWhileHeldAndForgottenOnceEnded) {
    constexpr int kClients = 5;
    std::vector<std::unique_ptr<wire::QuicClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        auto client = wire::QuicClient::connect(server->quic_port(), tls);
        ASSERT_TRUE(client) << client.error();
        // A reply confirms the handshake: a close sent before that does not reach the server.
        auto stream = (*client)->open_stream();
        ASSERT_TRUE(stream->write(wire::ping_frame(1), wire::after(wire::kPatience)));
        ASSERT_TRUE(wire::read_response(*stream));
        clients.push_back(std::move(*client));
    }
    const auto held = [this](QuicConnectionCounts expected) {
        // Ended connections are forgotten after their closing period, three probe timeouts
        // of a loaded machine's round trips: seconds under ASan beside other tests.
        const auto deadline = wire::after(10000ms);
        while (server->quic_connections() != expected && wire::Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return server->quic_connections();
    };
    EXPECT_EQ(held({.handshaking = 0, .open = kClients, .plans = kClients}),
              (QuicConnectionCounts{.handshaking = 0, .open = kClients, .plans = kClients}));
    for (auto& client : clients)
        client->close(0, "done here");
    EXPECT_EQ(held({}), QuicConnectionCounts{});
}

TEST_F(QuicTest, ServerOpensAStreamWhenScripted) {
    server->add_fault(ConnectionFault{.transport = Transport::Quic, .open_server_stream = true});
    auto client = wire::QuicClient::connect(server->quic_port(), tls);
    ASSERT_TRUE(client) << client.error();
    auto pushed = (*client)->accept_stream(wire::after(wire::kPatience));
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->id() & 0x3, 0x1u);  // server-initiated, bidirectional
    EXPECT_TRUE(wire::read_exact(*pushed, 1, wire::after(wire::kPatience)));
    // Refusing it the way the client does: reset and stop with code 1.
    pushed->reset(1);
    pushed.reset();
    const auto reset = logged(**client, EventKind::StreamReset);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->code, 1u);
    EXPECT_EQ(reset->stream_id.value_or(0) & 0x3, 0x1u);
    // Requests on the client's own streams are unaffected.
    auto stream = (*client)->open_stream();
    ASSERT_TRUE(stream->write(wire::ping_frame(3), wire::after(wire::kPatience)));
    EXPECT_EQ(wire::read_response(*stream)->payload, text("PONG"));
}

TEST_F(QuicTest, TcpClosesAreLoggedToo) {
    {
        auto client = wire::TlsClient::connect(server->tcp_port(), tls);
        ASSERT_TRUE(client) << client.error();
        ASSERT_TRUE((*client)->write(wire::ping_frame(1), wire::after(wire::kPatience)));
        ASSERT_TRUE(wire::read_response(**client));
        SSL_shutdown((*client)->ssl());
    }
    const auto closed = server->log().wait_for(
        [](const Event& e) { return e.kind == EventKind::ConnectionClosed; }, 2000ms);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->transport, Transport::Tcp);
    EXPECT_TRUE(closed->by_peer);
}

// Datagrams no client sends: garbage of every shape, and Initials that parse but carry no
// handshake, each from a new connection ID. The server stays up, holds no more handshakes
// than its bound, forgets them, and serves a real client meanwhile.
TEST_F(QuicTest, HostileDatagramsLeaveTheServerServingWithinItsBounds) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->quic_port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    std::mt19937 random(7);
    const auto noise = [&random](std::size_t length) {
        Bytes bytes(length);
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(random());
        return bytes;
    };
    const auto initial = [&noise] {
        Bytes datagram = noise(1200);
        const Bytes header{0xc3, 0, 0, 0, 1, 8};  // long header, Initial, version 1
        std::ranges::copy(header, datagram.begin());
        datagram[14] = 8;     // source ID length, after the 8-byte destination ID
        datagram[23] = 0;     // no token
        datagram[24] = 0x44;  // a two-byte length that covers the rest
        datagram[25] = 0x90;
        return datagram;
    };
    std::vector<Bytes> datagrams{{}, {0x40}, noise(30), noise(1200), noise(65000)};
    for (int i = 0; i < 400; ++i)
        datagrams.push_back(initial());
    for (std::uint8_t first : {0x40, 0x80, 0xc0, 0xf0}) {
        Bytes datagram = noise(1200);
        datagram[0] = first;
        datagrams.push_back(std::move(datagram));
    }
    for (const auto& datagram : datagrams)
        static_cast<void>(::send(fd, datagram.data(), datagram.size(), 0));
    ::close(fd);

    // The flood overflows the socket's buffer, as it would any server's, so a client's first
    // Initials may be lost with it: a few attempts, as a client's reconnects would make.
    auto client = wire::QuicClient::connect(server->quic_port(), tls);
    for (int attempt = 1; attempt < 3 && !client; ++attempt)
        client = wire::QuicClient::connect(server->quic_port(), tls);
    ASSERT_TRUE(client) << client.error();
    auto stream = (*client)->open_stream();
    ASSERT_TRUE(stream->write(wire::ping_frame(1), wire::after(wire::kPatience)));
    ASSERT_TRUE(wire::read_response(*stream));
    EXPECT_LE(server->quic_connections().handshaking, 256U);
    (*client)->close(0, "done here");
    const auto left = server->quic_connections_gone(5000ms);
    EXPECT_EQ(left.handshaking + left.open, 0U);
}

}  // namespace
}  // namespace quorvelin::testserver
