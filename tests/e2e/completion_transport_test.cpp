// What only QUIC on the completion runtime does when it opens a connection: its runtime
// check, the socket's own errors, and what an abandoned open leaves behind.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <vector>

#include "e2e/client_test_support.hpp"
#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/namespace/namespace_policy.hpp"
#include "quorvelin/core/request/request_builders.hpp"
#include "quorvelin/core/request/request_frame.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/core/transport/quic_completion/ngtcp2_ring_driver.hpp"
#include "quorvelin/core/transport/quic_completion/quic_completion_transport.hpp"
#include "quorvelin/core/transport/quic_completion/quic_ring_driver.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/timer.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core {
namespace {

namespace ts = testserver;
using namespace e2e;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Opens QUIC connections to a test server that is started afresh for each test, and checks what
// crosses them and which errors come back. The fixture builds the open request, exchange() carries
// one request and its response over a lane, and the coroutines run to completion inside
// block_on(). Each runtime is a local of the test body, so it is gone before TearDown() stops the
// server. The engine comes from the environment, so the one test that reaches below the transport
// finds the socket through pump_of(), whichever driver is in use.
class QuicCompletionOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        auto server = ts::TestServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
    }

    void TearDown() override {
        // Null when SetUp() failed to start a server; gtest runs TearDown() even then.
        if (server_) {
            server_->stop();
        }
    }

    // Every call makes a budget of its own, so two opens never compete for bytes. The address is
    // the caller's choice while the server name stays "localhost", which lets a test aim at an
    // address where no server answers and leave the rest of the setup unchanged.
    ConnectionOpenRequest request(runtime::SocketAddress address,
                                  std::chrono::nanoseconds timeout = 5s) {
        return ConnectionOpenRequest{
            .tls = tls_config_trusting(*server_),
            .timeout = timeout,
            .server_address = address,
            .server_name = "localhost",
            .budget = new_request_budget(67'108'883),
            .max_in_flight = 4,
        };
    }

    runtime::SocketAddress server_address() const {
        return runtime::SocketAddress::ipv4_loopback(server_->quic_port());
    }

    std::unique_ptr<ts::TestServer> server_;
    QuicCompletionTransport transport_{quic_engine_from_environment()};
};

TEST_F(QuicCompletionOpen, NeedsACompletionRuntimeOnTheCallingThread) {
    const ClientError expected = client_errors::Runtime{
        TransportBackend::QuicCompletion, "QUIC transport requires an active completion runtime"};
    // No runtime has been created on this thread yet, so this covers having none at all; the
    // readiness runtime below covers having the wrong kind.
    ASSERT_FALSE(transport_.require_runtime());
    EXPECT_EQ(transport_.require_runtime().error(), expected);

    auto readiness = runtime::ReadinessRuntime::create().value();
    auto opened = readiness->block_on(transport_.open_connection(request(server_address())));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), expected);
    // An empty log shows that the refusal came before any connection reached the server.
    EXPECT_TRUE(server_->log().of_kind(ts::EventKind::ConnectionAccepted).empty());
}

TEST_F(QuicCompletionOpen, ASocketThatRefusesEverySendFailsTheHandshakeWithItsOwnError) {
    auto ring = runtime::CompletionRuntime::create().value();
    // Broadcast without SO_BROADCAST: the kernel refuses the first Initial.
    auto opened = ring->block_on(transport_.open_connection(
        request(runtime::SocketAddress::parse("255.255.255.255:4433").value())));
    ASSERT_FALSE(opened);
    // The text is built from the same error code rather than spelled out, so the comparison holds
    // whatever wording the C library uses. Expecting a handshake error also rules out an open that
    // merely ran into its 5 s timeout.
    EXPECT_EQ(opened.error(), ClientError(client_errors::Transport{
                                  TransportBackend::QuicCompletion, Operation::Handshake,
                                  std::error_code(EACCES, std::system_category()).message()}));
}

// One request on a lane of its own; the body of the response.
runtime::Task<std::expected<Bytes, ClientError>> exchange(TransportConnection& connection,
                                                          RequestResult record,
                                                          std::uint64_t request_id) {
    // One point in time shared by the wait for a lane and the read, so time spent on the first is
    // missing from the second. The send is given a separate 30 s.
    const RequestDeadline deadline{runtime::Clock::now() + 30s};
    auto lane = co_await connection.acquire_lane(deadline);
    if (!lane) {
        co_return std::unexpected(std::move(lane.error()));
    }
    auto frame = encode_operation_request(std::move(record.value()), request_id);
    if (auto sent = co_await (*lane)->send_request(std::move(frame.value()), 30s); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    std::optional<protocol::IncomingFrame> response;
    auto read = co_await (*lane)->read_response(deadline, protocol::RESPONSE_FRAME_MAX, response);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    // Reached only after a successful read. The error returns above skip release() and simply drop
    // the lane with the coroutine's locals.
    Bytes body = response->body();
    (*lane)->release();
    co_return body;
}

TEST_F(QuicCompletionOpen, AValueOfManyMegabytesCrossesIntactBothWays) {
    // Far more than the datagram pair holds, in both directions: OpenSSL is held back by
    // a full pair on the way out, and the pump holds datagrams on the way in.
    Bytes value(6u << 20);
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Neighbouring bytes differ (0, 187 and 119 for i = 0, 1 and 2), so a piece that was lost,
        // repeated or put in the wrong place changes the comparison at the end. A constant fill
        // would hide that.
        value[i] = static_cast<std::uint8_t>((i * 2654435761U) >> 13);
    }
    auto ring = runtime::CompletionRuntime::create().value();
    // The open request is moved into the coroutine, while the transport and the stored value are
    // only referenced. Both outlive it, because block_on() returns only once the coroutine has
    // finished.
    auto fetched =
        ring->block_on([](const Transport& transport, ConnectionOpenRequest open,
                          const Bytes& stored) -> runtime::Task<std::expected<Bytes, ClientError>> {
            auto opened = co_await transport.open_connection(std::move(open));
            if (!opened) {
                co_return std::unexpected(std::move(opened.error()));
            }
            // Only a reference: `opened` owns the connection and has to stay alive through all
            // three exchanges.
            TransportConnection& connection = *opened->connection;
            const Bytes name{'b', 'i', 'g'};
            const auto item = protocol::wire_item_id_from_bytes(Bytes{'k'}).value();
            // The namespace must exist before the SET. Both later requests address namespace 1,
            // which counts on the first namespace opened on a fresh server getting that number.
            auto created = co_await exchange(
                connection, build_namespace_open_request(name, true, NamespacePolicy{}), 1);
            if (!created) {
                co_return std::unexpected(std::move(created.error()));
            }
            auto set =
                co_await exchange(connection, build_set_request(1, item, SetOptions{}, stored), 2);
            // This catches transport failures. exchange() hands back the body without looking at a
            // status itself, so the final comparison is what proves that the value was stored.
            if (!set) {
                co_return std::unexpected(std::move(set.error()));
            }
            co_return co_await exchange(connection, build_get_request(1, item), 3);
        }(transport_, request(server_address()), value));
    ASSERT_TRUE(fetched) << fmt_client_error(fetched.error());
    EXPECT_TRUE(*fetched == value);
}

// The pump under either engine's driver.
const DatagramPump& pump_of(const QuicDriver& driver) {
    // The pointer form of the cast gives null for the other engine's driver instead of throwing.
    if (const auto* ngtcp2 = dynamic_cast<const Ngtcp2RingDriver*>(&driver)) {
        return ngtcp2->pump();
    }
    // The reference form throws std::bad_cast if the driver is neither of the two, so a new engine
    // has to be added here.
    return dynamic_cast<const QuicRingDriver&>(driver).pump();
}

TEST_F(QuicCompletionOpen, ASocketThatFailsMidConnectionNamesItsErrorInTheStep) {
    auto ring = runtime::CompletionRuntime::create().value();
    auto failed = ring->block_on(
        [](const Transport& transport,
           ConnectionOpenRequest open) -> runtime::Task<std::expected<Bytes, ClientError>> {
            auto opened = co_await transport.open_connection(std::move(open));
            if (!opened) {
                co_return std::unexpected(std::move(opened.error()));
            }
            // The test needs the concrete type to get from the connection to its engine, driver
            // and socket; exchange() still takes it as a plain TransportConnection.
            auto& connection = static_cast<QuicConnection&>(*opened->connection);
            // A first ping over the intact socket proves that the connection works, so the failure
            // of the second one can be put down to the shutdown.
            if (auto pong = co_await exchange(connection, build_ping_request(), 1); !pong) {
                co_return std::unexpected(std::move(pong.error()));
            }
            // From here on the socket refuses every send, for good.
            ::shutdown(pump_of(connection.engine().driver()).native_handle(), SHUT_WR);
            co_return co_await exchange(connection, build_ping_request(), 2);
        }(transport_, request(server_address())));
    ASSERT_FALSE(failed);
    const auto* transport_error = failed.error().get_if<client_errors::Transport>();
    // get_if() gives null when the error is of another kind, so this has to stop the test before
    // the pointer is used.
    ASSERT_NE(transport_error, nullptr) << fmt_client_error(failed.error());
    EXPECT_EQ(transport_error->backend, TransportBackend::QuicCompletion);
    // The frame may still have gone into the engine's buffers; the read then meets the end.
    EXPECT_TRUE(transport_error->operation == Operation::StreamWrite ||
                transport_error->operation == Operation::StreamRead)
        << fmt_client_error(failed.error());
    // Sending on a socket whose write side is shut down fails with EPIPE, and that cause must
    // survive up to the caller instead of turning into a general connection error.
    EXPECT_EQ(transport_error->message, std::error_code(EPIPE, std::system_category()).message());
}

TEST_F(QuicCompletionOpen, AnOpenThatTimesOutLeavesNothingRunning) {
    auto ring = runtime::CompletionRuntime::create().value();
    // Taken before the open, since a ring may keep operations of its own in flight; the end of the
    // test compares with this count rather than with zero.
    const std::size_t idle_operations = ring->operations_in_flight();
    // The fault has to be in place before the open starts. With the handshake stalled, only the
    // 200 ms timeout can end it.
    server_->add_fault(ts::ConnectionFault{.transport = ts::Transport::Quic,
                                           .handshake = ts::HandshakeFault::Stall});
    auto opened = ring->block_on(transport_.open_connection(request(server_address(), 200ms)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), ClientError(client_errors::Timeout{Operation::ConnectionSetup}));

    // The socket's task sends what was queued and ends; the ring lets go of everything.
    ring->block_on([](runtime::CompletionRuntime& r, std::size_t idle) -> runtime::Task<void> {
        // The limit turns a leftover task or operation into a failed expectation below instead of
        // a test that hangs. Each short sleep hands control back to the ring so that it can finish
        // its work.
        const auto give_up = runtime::Clock::now() + 5s;
        while ((r.spawned_tasks() > 0 || r.operations_in_flight() > idle) &&
               runtime::Clock::now() < give_up) {
            co_await runtime::sleep_for(1ms);
        }
    }(*ring, idle_operations));
    EXPECT_EQ(ring->spawned_tasks(), 0u);
    EXPECT_EQ(ring->operations_in_flight(), idle_operations);
}

}  // namespace
}  // namespace quorvelin::core
