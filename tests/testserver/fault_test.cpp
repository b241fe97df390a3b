// Every scripted fault, observed from the client's side of the wire.
#include <functional>
#include <thread>

#include "server_fixture.hpp"

namespace quorvelin::testserver {
namespace {

class FaultTest : public TransportTest {
  protected:
    // Uses a connection of its own, so it tells whether the server still serves newcomers,
    // whatever state the test's other connections are in. An unused fault that matches a ping
    // would show up here too.
    void ping_works() {
        auto lane = connect();
        ASSERT_TRUE(lane);
        EXPECT_EQ(exchange(*lane, wire::ping_frame(1)).payload, text("PONG"));
    }
};

// Runs each TEST_P of this suite once over TCP and once over QUIC; GetParam() tells a test which
// one it has.
INSTANTIATE_TEST_SUITE_P(Transports, FaultTest, ::testing::Values(Transport::Tcp, Transport::Quic),
                         transport_name);

using Outcome = std::expected<wire::RawResponse, wire::ReadFailure>;

TEST_P(FaultTest, RepliesAreShapedByScriptedFaults) {
    struct Case {
        const char* name;
        RequestFault fault;
        std::function<void(const Outcome&)> check;
        // Zero means that the row makes no claim about time.
        std::chrono::milliseconds at_least{0};
    };
    // For replies that never become complete. The end must be a timeout: a closed or reset stream
    // would mean the server cut the connection instead of leaving the client waiting.
    const auto timed_out = [](const Outcome& outcome) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().end, wire::ReadEnd::Timeout);
    };
    // Each row bends one part of the reply to a ping with ID 5, and its check looks at that part
    // as it came over the wire. The oversized length is 64 * 1024 * 1024 + 1 = 67108865, one byte
    // over the limit.
    const std::vector<Case> cases = {
        {"invalid status byte and payload",
         {.status = 0x07, .payload = text("odd")},
         [](const Outcome& o) {
             EXPECT_EQ(o->status, 0x07);
             EXPECT_EQ(o->payload, text("odd"));
         }},
        {"another request ID",
         {.request_id = 9},
         [](const Outcome& o) { EXPECT_EQ(o->request_id, 9u); }},
        {"non-canonical request ID",
         {.header = HeaderFault::NonCanonicalRequestId},
         [](const Outcome& o) {
             // The ID 5 in nine bytes: the prefix 0xF7, then eight bytes with the lowest first.
             // The raw field is compared because the decoded number would not show the longer
             // form.
             EXPECT_EQ(o->id_field, (Bytes{0xF7, 5, 0, 0, 0, 0, 0, 0, 0}));
             EXPECT_EQ(o->payload, text("PONG"));
         }},
        {"non-canonical payload length",
         {.header = HeaderFault::NonCanonicalPayloadLength},
         [](const Outcome& o) { EXPECT_EQ(o->length_field.size(), 9u); }},
        {"payload length over 64 MiB",
         {.header = HeaderFault::OversizedPayloadLength},
         [](const Outcome& o) { EXPECT_EQ(o->payload_length, 67108865u); }},
        {"short body", {.header = HeaderFault::ShortBody}, timed_out},
        {"no reply", {.no_reply = true}, timed_out},
        {"delay before the header",
         {.delay_before_header = 300ms},
         [](const Outcome& o) { EXPECT_EQ(o->payload, text("PONG")); },
         300ms},
        {"delay inside the header",
         {.delay_mid_header = 300ms},
         [](const Outcome& o) { EXPECT_EQ(o->payload, text("PONG")); },
         300ms},
        {"delay inside the body",
         {.delay_mid_body = 300ms},
         [](const Outcome& o) { EXPECT_EQ(o->payload, text("PONG")); },
         300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a fault that a row failed to use up would hit the next row's ping and
        // blame the wrong case.
        server->clear_faults();
        server->add_fault(c.fault);
        // A new connection for each row, since a reply with a short body or a false length leaves
        // the old stream at no known frame boundary.
        auto lane = connect();
        ASSERT_TRUE(lane);
        // Taken before the request is written, so the time measured covers the whole pause of the
        // server and at_least is a firm lower bound.
        const auto started = wire::Clock::now();
        ASSERT_TRUE(lane->channel().write(wire::ping_frame(5), wire::after(wire::kPatience)));
        // 1500 ms is five times the longest scripted delay of 300 ms, and it is also what the two
        // rows without a complete reply cost.
        const auto outcome = wire::read_response(lane->channel(), wire::after(1500ms), 1024);
        if (c.at_least.count() > 0) {
            EXPECT_GE(wire::Clock::now() - started, c.at_least);
        }
        c.check(outcome);
    }
    // Each fault applied once; the server answers normally again.
    ping_works();
}

// The client sees a failed exchange in every row, whether or not the SET took effect. Only the
// server's store tells the two apart, so the test looks at both sides.
TEST_P(FaultTest, CutsEndTheExchangeWithOrWithoutTheMutation) {
    struct Case {
        Cut cut;
        bool apply;
    };
    const std::vector<Case> cases = {
        {Cut::CloseAfterRequest, false}, {Cut::CloseAfterRequest, true},
        {Cut::ResetAfterRequest, false}, {Cut::ResetAfterRequest, true},
        {Cut::CloseMidReply, false},     {Cut::ResetMidReply, true},
        {Cut::DropAfterRequest, false},  {Cut::DropMidReply, true},
    };
    auto setup = connect();
    ASSERT_TRUE(setup);
    // Opened before the first fault is added; every row then writes into this namespace over a
    // connection of its own.
    const std::uint64_t ns = open_namespace(*setup, "cuts");
    std::uint8_t n = 0;
    for (const auto& c : cases) {
        // Packs the row into one number: the cut's value times ten, plus one when the mutation
        // applies. A cut of value 3 with the mutation traces as 31.
        SCOPED_TRACE(static_cast<int>(c.cut) * 10 + c.apply);
        // The keys run from 0 to 7, one for each row. With a shared key, an item stored by the
        // second row would still be found in the third, which expects none; the fault also matches
        // by this key.
        const Bytes key{n++};
        server->add_fault(RequestFault{
            .match = {.key = key}, .cut = c.cut, .reset_code = 7, .apply_mutation = c.apply});
        auto lane = connect();
        ASSERT_TRUE(lane);
        ASSERT_TRUE(lane->channel().write(wire::set_frame(1, ns, key, text("value")),
                                          wire::after(wire::kPatience)));
        const auto outcome = wire::read_response(lane->channel(), wire::after(2000ms));
        ASSERT_FALSE(outcome.has_value());
        // A cut has to be noticed when it happens. A timeout would mean that the client merely
        // waited out its 2000 ms.
        EXPECT_NE(outcome.error().end, wire::ReadEnd::Timeout);
        const bool reset = c.cut == Cut::ResetAfterRequest || c.cut == Cut::ResetMidReply;
        if (GetParam() == Transport::Quic) {
            if (reset) {
                EXPECT_EQ(outcome.error().end, wire::ReadEnd::Reset);
                EXPECT_EQ(outcome.error().code, 7u);
            } else {
                // Over QUIC a close and a drop both end the whole connection, so the scripted code
                // 7 is read from the connection's close details. A reset ends only the stream and
                // carries the code there, as checked above.
                const auto closed = lane->quic->wait_closed(wire::after(wire::kPatience));
                ASSERT_TRUE(closed);
                EXPECT_EQ(closed->error_code, 7u);
                EXPECT_EQ(std::string(closed->reason, closed->reason_len), "test server closed");
            }
        } else if (reset) {
            EXPECT_EQ(outcome.error().end, wire::ReadEnd::Reset);
        } else {
            EXPECT_EQ(outcome.error().end, wire::ReadEnd::Closed);
            // Only a drop leaves out the close_notify.
            const bool dropped = c.cut == Cut::DropAfterRequest || c.cut == Cut::DropMidReply;
            // Checked in both directions. OpenSSL reports "unexpected eof" when the stream ends
            // without a close_notify, so a drop must show that text and an orderly close must not.
            EXPECT_EQ(outcome.error().text.find("unexpected eof") != std::string::npos, dropped)
                << outcome.error().text;
        }
        // The item exists exactly when the row asked for the mutation, even though the client
        // never got a full reply.
        EXPECT_EQ(server->store().find_item(ns, key).has_value(), c.apply);
    }
}

// A client that sends its request, ends its side and then resets the connection while
// the reply is paused: the server's next write meets a peer gone for good, which must
// fail that write, not end the server's process.
TEST_P(FaultTest, ServerOutlivesAClientResetMidReply) {
    if (GetParam() != Transport::Tcp)
        GTEST_SKIP() << "only a stream socket breaks a pipe";
    // The 200 ms pause inside the header splits the reply into two writes and gives the client
    // time to vanish between them.
    server->add_fault(RequestFault{.match = {.opcode = Opcode::Ping}, .delay_mid_header = 200ms});
    auto lane = connect();
    ASSERT_TRUE(lane);
    ASSERT_TRUE(lane->channel().write(wire::ping_frame(1), wire::after(wire::kPatience)));
    // From here on the test works on the bare socket, below TLS, so the server gets no
    // close_notify. The lane still owns the descriptor and closes it.
    const int fd = lane->tcp->native_handle();
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    wire::wait_ready(fd, POLLIN, wire::after(wire::kPatience), wire::kPatience);
    // Lingering switched on with a time of zero makes the close below send a reset instead of an
    // orderly end. After an orderly one the server's next write could still succeed.
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    lane.reset();
    std::this_thread::sleep_for(400ms);  // past the pause: the rest of the reply is written
    ping_works();
}

TEST_P(FaultTest, StoppedReadingStallsALargeWrite) {
    // 32 << 20 is 33554432 bytes of value: under the 64 MiB limit, yet far more than the buffers
    // between client and server are expected to take in. A small frame could be written in full
    // with nobody reading it.
    const Bytes large = wire::set_frame(2, 1, text("big"), Bytes(32u << 20, 0x5A));
    // Stop reading after an answered request.
    server->add_fault(RequestFault{.match = {.opcode = Opcode::Ping}, .stop_reading = true});
    auto lane = connect();
    ASSERT_TRUE(lane);
    EXPECT_EQ(exchange(*lane, wire::ping_frame(1)).status, 0x00);
    auto written = lane->channel().write(large, wire::after(1000ms));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().end, wire::ReadEnd::Timeout);

    // Or never read anything on a connection.
    server->add_fault(ConnectionFault{.transport = GetParam(), .stop_reading = true});
    auto silent = connect();
    ASSERT_TRUE(silent);
    written = silent->channel().write(large, wire::after(1000ms));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().end, wire::ReadEnd::Timeout);
    // The one request logged is the ping. Neither large SET arrived whole, on the first connection
    // or on the silent one.
    EXPECT_TRUE(server->log().of_kind(EventKind::Request).size() == 1);
}

TEST_P(FaultTest, FaultsMatchByKeyConnectionAndRequestNumber) {
    auto first = connect();
    ASSERT_TRUE(first);
    const std::uint64_t ns = open_namespace(*first, "match");  // request 1
    // Both faults are in place from here on. The one for key "b" has two uses, spent by requests 3
    // and 4, so request 5 on the same key gets its normal answer. The other goes by number alone
    // and waits for request 6.
    server->add_fault(RequestFault{.match = {.key = text("b")}, .times = 2, .status = 0x86});
    server->add_fault(RequestFault{.match = {.request_number = 6}, .status = 0x83});
    EXPECT_EQ(exchange(*first, wire::set_frame(2, ns, text("a"), {})).status, 0x02);  // 2
    EXPECT_EQ(exchange(*first, wire::set_frame(3, ns, text("b"), {})).status, 0x86);  // 3
    EXPECT_EQ(exchange(*first, wire::get_frame(4, ns, text("b"))).status, 0x86);      // 4
    // The faulted SET was applied all the same.
    EXPECT_EQ(exchange(*first, wire::get_frame(5, ns, text("b"))).status, 0x00);  // 5
    EXPECT_EQ(exchange(*first, wire::ping_frame(6)).status, 0x83);                // 6

    // The fault must exist before its connection does, so the number is worked out as the last
    // accepted one plus one. This holds only while nothing else connects in between.
    const std::uint64_t next_connection =
        server->log().of_kind(EventKind::ConnectionAccepted).back().connection + 1;
    server->add_fault(
        RequestFault{.match = {.connection = next_connection}, .times = 0, .status = 0x85});
    auto second = connect();
    ASSERT_TRUE(second);
    // With times = 0 the fault does not wear out: both pings on this connection get 0x85, while
    // the first connection is answered normally.
    EXPECT_EQ(exchange(*second, wire::ping_frame(7)).status, 0x85);
    EXPECT_EQ(exchange(*second, wire::ping_frame(8)).status, 0x85);
    EXPECT_EQ(exchange(*first, wire::ping_frame(9)).status, 0x00);
}

TEST_P(FaultTest, HandshakeFaults) {
    // The last connection that came up, kept open while it is inspected.
    std::unique_ptr<wire::TlsClient> kept_tcp;
    std::unique_ptr<wire::QuicClient> kept_quic;
    // The returned pointer belongs to kept_tcp or kept_quic and is good only until the next
    // successful call replaces that client. Each call uses up the fault added just before it, so
    // the pairs below must stay together.
    const auto try_connect =
        [&](std::chrono::milliseconds patience) -> std::expected<SSL*, std::string> {
        if (GetParam() == Transport::Tcp) {
            auto client = wire::TlsClient::connect(server->tcp_port(), tls, wire::after(patience));
            if (!client)
                return std::unexpected(client.error());
            kept_tcp = std::move(*client);
            return kept_tcp->ssl();
        }
        auto client = wire::QuicClient::connect(server->quic_port(), tls, wire::after(patience));
        if (!client)
            return std::unexpected(client.error());
        kept_quic = std::move(*client);
        return kept_quic->ssl();
    };
    const auto negotiated = [](SSL* ssl) {
        const unsigned char* alpn = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &length);
        // OpenSSL gives a null pointer and length zero when no protocol was selected, which comes
        // out as an empty string.
        return std::string(reinterpret_cast<const char*>(alpn), length);
    };

    server->add_fault(ConnectionFault{.handshake = HandshakeFault::Refuse});
    const auto refused = try_connect(wire::kPatience);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("handshake failed")) << refused.error();

    server->add_fault(ConnectionFault{.handshake = HandshakeFault::Stall});
    // A stalled handshake always costs the full wait, so it is kept to 500 ms. The error text sets
    // it apart from the refusal above.
    const auto stalled = try_connect(500ms);
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error(), "handshake timed out");

    server->add_fault(ConnectionFault{.alpn = AlpnFault::NoAlpn});
    const auto no_alpn = try_connect(wire::kPatience);
    // The transports differ here: TLS over TCP completes without an agreed protocol and leaves the
    // choice empty.
    if (GetParam() == Transport::Tcp) {
        ASSERT_TRUE(no_alpn.has_value()) << no_alpn.error();
        EXPECT_EQ(negotiated(*no_alpn), "");
    } else {
        EXPECT_FALSE(no_alpn.has_value());  // QUIC cannot do without ALPN
    }

    server->add_fault(ConnectionFault{.alpn = AlpnFault::WrongAlpn});
    // The server picks "quorvelin/2", which an OpenSSL client refuses since it never offered it.
    const auto wrong = try_connect(wire::kPatience);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().find("bad extension"), std::string::npos) << wrong.error();
    ping_works();
}

}  // namespace
}  // namespace quorvelin::testserver
