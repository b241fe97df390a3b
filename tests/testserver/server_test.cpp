// The server driven over both transports by clients that build every frame by hand.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "server_fixture.hpp"

namespace quorvelin::testserver {
namespace {

// A suite of its own, so that running once per transport applies to these tests and not to others
// built on TransportTest.
class ServerTest : public TransportTest {};

INSTANTIATE_TEST_SUITE_P(Transports, ServerTest, ::testing::Values(Transport::Tcp, Transport::Quic),
                         transport_name);

// One request and the exact reply it must get.
struct Step {
    Bytes frame;
    std::uint8_t status;
    Bytes payload;
};

// Builds the 17-byte payload that describes a namespace: ID and revision as eight big-endian bytes
// each, then the policy byte. For (1, 2, 0x1C) that is seven zeros and 1, seven zeros and 2, then
// 0x1C.
Bytes descriptor(std::uint64_t id, std::uint64_t revision, std::uint8_t policy) {
    Bytes out;
    wire::put_be64(out, id);
    wire::put_be64(out, revision);
    out.push_back(policy);
    return out;
}

// A frame longer than the log keeps is logged by its first bytes, its size and its
// digest, and is served whole.
TEST_P(ServerTest, LogsLargeFramesBySizeAndDigest) {
    auto lane = connect();
    ASSERT_TRUE(lane);
    // The first namespace a fresh server creates gets ID 1, which the frames below use directly.
    ASSERT_EQ(exchange(*lane, wire::open_frame(0, "", 0x14)).status, 0x02);
    // The value alone is longer than the log keeps, so the frame around it is too, whatever its
    // header takes.
    Bytes value(RAW_KEPT_BYTES + 1000);
    for (std::size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<std::uint8_t>(i * 7);
    }
    const Bytes k = text("k");
    // The first frame has to be built before the value changes, because the second is built from
    // the same buffer afterwards.
    Bytes frames[2] = {wire::set_frame(1, 1, k, value), {}};
    value.back() ^= 1;  // differs past what the log keeps
    frames[1] = wire::set_frame(2, 1, k, value);
    for (const Bytes& frame : frames) {
        // The loop binds by reference, so this address comparison picks out the first frame. It
        // creates the item (0x02) and the second replaces it (0x03).
        EXPECT_EQ(exchange(*lane, frame).status, &frame == frames ? 0x02 : 0x03);
    }
    // The value now holds the changed last byte, so this shows that the replacement was stored to
    // its end.
    EXPECT_EQ(exchange(*lane, wire::get_frame(3, 1, k)).payload, value);

    const auto requests = server->log().of_kind(EventKind::Request);
    // The open, two SETs and the GET, in that order, so the SETs are at 1 and 2.
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < 2; ++i) {
        const Event& logged = requests[1 + i];
        EXPECT_EQ(logged.size, frames[i].size());
        EXPECT_EQ(logged.raw, Bytes(frames[i].begin(), frames[i].begin() + RAW_KEPT_BYTES));
    }
    EXPECT_NE(requests[1].digest, requests[2].digest);
    // A frame short enough to be kept is logged whole, and its size then equals its raw length.
    EXPECT_EQ(requests[3].raw, wire::get_frame(3, 1, k));
    EXPECT_EQ(requests[3].size, requests[3].raw.size());
}

TEST_P(ServerTest, EveryOperationBehavesOnOneLane) {
    auto lane = connect();
    ASSERT_TRUE(lane);
    const Bytes k = text("k");
    // Each row depends on the state the rows before it left, and its request ID must equal its
    // index, because the loops below check both with i. Row 6 is refused with 0x05 since the item
    // exists, and row 7 proves the old value survived. Row 12 raises the revision from 1 to 2, so
    // rows 13 and 18, which still expect 1, get 0x89. The last row reopens the deleted name and
    // gets ID 2: the old ID is not reused. Insert a row and the later IDs must shift.
    const std::vector<Step> steps = {
        {wire::ping_frame(0), 0x00, text("PONG")},
        {wire::open_frame(1, "", 0x14), 0x02, descriptor(1, 1, 0x14)},
        {wire::open_frame(2, "", 0x00), 0x00, descriptor(1, 1, 0x14)},
        {wire::open_frame(3, ""), 0x00, descriptor(1, 1, 0x14)},
        {wire::open_frame(4, "missing"), 0x8A, text("namespace not found")},
        {wire::set_frame(5, 1, k, text("v1")), 0x02, {}},
        {wire::set_frame(6, 1, k, text("v2"), 0x01), 0x05, {}},
        {wire::get_frame(7, 1, k), 0x00, text("v1")},
        {wire::set_frame(8, 1, k, text("v3"), 0x02 | 0x08, 60000), 0x03, {}},
        {wire::get_frame(9, 1, k), 0x00, text("v3")},
        {wire::namespace_frame(0x05, 10, 1), 0x00,
         text(R"({"storage":"memory","workers":["w0"]})")},
        {wire::namespace_frame(0x06, 11, 1), 0x00, {}},
        {wire::update_policy_frame(12, 1, 1, 0x1C), 0x00, descriptor(1, 2, 0x1C)},
        {wire::update_policy_frame(13, 1, 1, 0x14), 0x89, text("namespace revision is 2, not 1")},
        {wire::namespace_delete_frame(14, 1, 2), 0x8B, text("namespace holds 1 items")},
        {wire::delete_frame(15, 1, k), 0x04, {}},
        {wire::delete_frame(16, 1, k), 0x01, {}},
        {wire::get_frame(17, 1, k), 0x01, {}},
        {wire::namespace_delete_frame(18, 1, 1), 0x89, text("namespace revision is 2, not 1")},
        {wire::namespace_delete_frame(19, 1, 2), 0x04, {}},
        {wire::get_frame(20, 1, k), 0x8A, text("namespace 1 not found")},
        {wire::namespace_frame(0x05, 21, 1), 0x8A, text("namespace 1 not found")},
        {wire::open_frame(22, "", 0x14), 0x02, descriptor(2, 1, 0x14)},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto reply = exchange(*lane, steps[i].frame);
        EXPECT_EQ(reply.status, steps[i].status);
        EXPECT_EQ(reply.request_id, i);
        EXPECT_EQ(reply.payload, steps[i].payload);
    }

    // The log holds every frame as it arrived, in order, on one connection and stream.
    const auto requests = server->log().of_kind(EventKind::Request);
    ASSERT_EQ(requests.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(requests[i].raw, steps[i].frame);
        EXPECT_EQ(requests[i].request_id, i);
        // The opcode is the first byte of a frame.
        EXPECT_EQ(requests[i].opcode, static_cast<Opcode>(steps[i].frame[0]));
        // Request numbers count from 1, while the request IDs in the table start at 0.
        EXPECT_EQ(requests[i].request_number, i + 1);
        EXPECT_EQ(requests[i].connection, requests[0].connection);
        EXPECT_EQ(requests[i].transport, GetParam());
        // A stream ID is logged only for QUIC, where it must match the ID the client sees for its
        // own stream.
        if (GetParam() == Transport::Quic) {
            EXPECT_EQ(requests[i].stream_id, lane->stream->id());
        } else {
            EXPECT_FALSE(requests[i].stream_id);
        }
    }
    // Every step, including the refused ones, was served without a second connection.
    EXPECT_EQ(server->log().of_kind(EventKind::ConnectionAccepted).size(), 1u);
}

TEST_P(ServerTest, FramesSplitAcrossWritesAndBatchedTogetherAreRead) {
    auto lane = connect();
    ASSERT_TRUE(lane);
    // Two frames in one write: the server has to answer the first and keep the rest of the bytes
    // for the second.
    Bytes both = wire::ping_frame(1);
    const Bytes second = wire::ping_frame(2);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(lane->channel().write(both, wire::after(wire::kPatience)));
    EXPECT_EQ(wire::read_response(lane->channel())->request_id, 1u);
    EXPECT_EQ(wire::read_response(lane->channel())->request_id, 2u);
    // Namespace 77 was never opened, so 0x8A is the proper answer. The frame is 14 bytes: opcode,
    // request ID, eight for the namespace, the item length and three for the item.
    const Bytes frame = wire::get_frame(3, 77, text("abc"));
    for (const std::uint8_t byte : frame) {
        // The pause after each write gives the bytes time to travel apart, so the server meets the
        // frame at many incomplete lengths.
        ASSERT_TRUE(lane->channel().write(std::span(&byte, 1), wire::after(wire::kPatience)));
        std::this_thread::sleep_for(2ms);
    }
    const auto reply = wire::read_response(lane->channel());
    EXPECT_EQ(reply->status, 0x8A);
    EXPECT_EQ(reply->request_id, 3u);
}

TEST_P(ServerTest, MalformedFrameIsAnsweredAndEndsTheLane) {
    auto lane = connect();
    ASSERT_TRUE(lane);
    const Bytes bad = {0x01, 0x80, 0x00};  // request ID 0 in two bytes
    // The decoder finds no usable request ID in this frame, and the reply carries 0 in its place.
    const auto reply = exchange(*lane, bad);
    EXPECT_EQ(reply.status, 0x80);
    EXPECT_EQ(reply.request_id, 0u);
    EXPECT_EQ(reply.payload, text("request ID uses a non-canonical vu128 encoding"));
    // Nothing after it is answered.
    ASSERT_TRUE(lane->channel().write(wire::ping_frame(1), wire::after(wire::kPatience)));
    // The wait is kept short because silence is the expected result and the test spends the time
    // on every run.
    EXPECT_FALSE(wire::read_response(lane->channel(), wire::after(300ms)).has_value());
    const auto logged = server->log().of_kind(EventKind::MalformedRequest);
    // The raw bytes are logged with the reason, and the ping sent afterwards adds no second entry.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].raw, bad);
    EXPECT_EQ(logged[0].reason, "request ID uses a non-canonical vu128 encoding");
}

}  // namespace
}  // namespace quorvelin::testserver

namespace quorvelin::testserver {
namespace {

TEST_P(ServerTest, LargeValuesTravelBothWays) {
    auto lane = connect();
    ASSERT_TRUE(lane);
    const std::uint64_t ns = open_namespace(*lane, "large");
    // 8 MiB, far more than one read or write is likely to carry, so both sides have to continue
    // partial transfers.
    Bytes value(8u << 20);
    // The pattern repeats only every 256 bytes, so lost, doubled or shifted pieces would show in
    // the comparison.
    for (std::size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<std::uint8_t>(i * 31 + 7);
    EXPECT_EQ(exchange(*lane, wire::set_frame(1, ns, text("big"), value)).status, 0x02);
    const auto reply = exchange(*lane, wire::get_frame(2, ns, text("big")));
    EXPECT_EQ(reply.status, 0x00);
    EXPECT_TRUE(reply.payload == value);
    // A value over 64 MiB is refused from its announced length alone.
    const Bytes oversized = {0x03, 0x03, 0,    0,    0,    0,    0,    0,
                             0,    1,    0x00, 0x00, 0xE1, 0x00, 0x00, 0x40};
    const auto refused = exchange(*lane, oversized);
    EXPECT_EQ(refused.status, 0x82);
    // The request ID comes before the length in the frame, so the refusal can still name it.
    EXPECT_EQ(refused.request_id, 3u);
}

// The listener QUORVELIN_TESTSERVER_QUIC_ENGINE names, ngtcp2's when it names none; a
// name the server does not know stops it, so a suite never runs against a listener it did
// not mean. An option set in code outranks the environment.
TEST(QuicEngineChoice, TheEnvironmentNamesTheListener) {
    // A null value stands for a variable that is not set, and an empty option leaves the choice to
    // the environment.
    struct Case {
        const char* value;
        std::optional<QuicServerEngine> option;
        std::optional<QuicServerEngine> serving;  // nothing: refused
    };
    const Case cases[] = {
        {nullptr, std::nullopt, QuicServerEngine::Ngtcp2},
        {"", std::nullopt, QuicServerEngine::Ngtcp2},
        {"ngtcp2", std::nullopt, QuicServerEngine::Ngtcp2},
        {"openssl", std::nullopt, QuicServerEngine::OpenSsl},
        {"quic", std::nullopt, std::nullopt},
        {"openssl", QuicServerEngine::Ngtcp2, QuicServerEngine::Ngtcp2},
        {nullptr, QuicServerEngine::OpenSsl, QuicServerEngine::OpenSsl},
    };
    constexpr const char* VARIABLE = "QUORVELIN_TESTSERVER_QUIC_ENGINE";
    const char* inherited = std::getenv(VARIABLE);
    // Copied into a string because the pointer from getenv may not stay valid once setenv or
    // unsetenv changes the variable.
    const std::optional<std::string> saved =
        inherited ? std::optional<std::string>(inherited) : std::nullopt;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(unset)") +
                     (c.option ? " with an option" : ""));
        // The variable is set before the server starts, and the 1 passed to setenv overwrites what
        // the previous case left.
        if (c.value)
            ::setenv(VARIABLE, c.value, 1);
        else
            ::unsetenv(VARIABLE);
        ServerOptions options;
        options.quic_engine = c.option;
        auto server = TestServer::start(std::move(options));
        // A refused name yields an error in place of a server, and its text names the variable,
        // the bad value and the accepted names.
        if (!c.serving) {
            ASSERT_FALSE(server);
            EXPECT_EQ(
                server.error(),
                "QUORVELIN_TESTSERVER_QUIC_ENGINE: unknown engine \"quic\" (openssl or ngtcp2)");
            continue;
        }
        ASSERT_TRUE(server) << server.error();
        EXPECT_EQ((*server)->quic_engine(), *c.serving);
    }
    // The environment belongs to the whole process, so the inherited value is put back for later
    // tests. A variable that was unset is removed again rather than left empty.
    if (saved)
        ::setenv(VARIABLE, saved->c_str(), 1);
    else
        ::unsetenv(VARIABLE);
}

}  // namespace
}  // namespace quorvelin::testserver
