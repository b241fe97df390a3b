// QUIC end to end on each runtime: the client core, its pipeline and the QUIC transport
// against the test server's QUIC listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "e2e/client_test_support.hpp"
#include "e2e/idle_ends.hpp"
#include "e2e/transport_flavors.hpp"
#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/client/connection_management.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/execution/request_pipeline.hpp"
#include "quorvelin/core/request/request_builders.hpp"
#include "quorvelin/core/request/request_frame.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/transport/ngtcp2/ngtcp2_engine.hpp"
#include "quorvelin/core/transport/quic/quic_connection.hpp"
#include "quorvelin/core/transport/quic_completion/quic_completion_transport.hpp"
#include "quorvelin/core/transport/quic_readiness/quic_readiness_transport.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/socket_options.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core {
namespace {

namespace ts = testserver;
using namespace e2e;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

template <class Flavor>
class QuicClient : public TestServerCores<Flavor> {
  protected:
    using Base = TestServerCores<Flavor>;
    using Base::cores_;
    using Base::run;
    using Base::server_;

    // Drives the runtime (and with it the connections' background tasks) for a while.
    void drive_for(std::chrono::nanoseconds duration) {
        run([](std::chrono::nanoseconds d) -> runtime::Task<void> {
            co_await runtime::sleep_for(d);
        }(duration));
    }

    // The first logged event that satisfies `predicate`, driving the client meanwhile.
    template <class Predicate>
    std::optional<ts::Event> logged(Predicate predicate) {
        for (int i = 0; i < 100; ++i) {
            if (auto found = server_->log().wait_for(predicate, 1ms)) {
                return found;
            }
            drive_for(20ms);
        }
        return std::nullopt;
    }

    TlsClientConfig tls_config() { return tls_config_trusting(*server_); }
};

TYPED_TEST_SUITE(QuicClient, QuicFlavors, FlavorNames);

TYPED_TEST(QuicClient, PingsReusingOneStreamAndClosesWithCodeZero) {
    auto core = this->connected();
    ASSERT_TRUE(core);
    EXPECT_TRUE(this->requests().empty());  // connect sends nothing

    for (int i = 0; i < 3; ++i) {
        auto elapsed = this->run(ping(core));
        ASSERT_TRUE(elapsed) << fmt_client_error(elapsed.error());
    }
    const auto seen = this->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].raw, (Bytes{0x01, 0x00}));
    EXPECT_EQ(seen[2].raw, (Bytes{0x01, 0x02}));
    for (const auto& event : seen) {
        EXPECT_EQ(event.stream_id, seen[0].stream_id);
        EXPECT_EQ(event.connection, seen[0].connection);
    }
    EXPECT_EQ(*seen[0].stream_id & 0x3, 0u);  // client-initiated, bidirectional

    auto connection = current_connection(*core).value();
    const QuicEngine& engine = dynamic_cast<QuicConnection&>(*connection).engine();
    const std::uint64_t rounds_before_close = engine.rounds();
    connection->close();
    const auto closed =
        this->logged([](const ts::Event& e) { return e.kind == ts::EventKind::ConnectionClosed; });
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->by_peer);
    EXPECT_FALSE(closed->transport_error);
    EXPECT_EQ(closed->code, 0u);
    EXPECT_EQ(closed->reason, "client closed");

    // The connection's background task then ends by itself, having waited out the
    // closing period instead of spinning through it (many thousands of rounds). The
    // period lasts at most a second and a round waits at least a millisecond; the rest
    // is headroom for datagrams that wake it.
    for (int i = 0; i < 100 && engine.running(); ++i) {
        this->drive_for(20ms);
    }
    EXPECT_FALSE(engine.running());
    EXPECT_LT(engine.rounds() - rounds_before_close, 1500u);
}

TYPED_TEST(QuicClient, RunsOnTheEngineTheEnvironmentNames) {
    auto core = this->connected();
    ASSERT_TRUE(core);
    auto connection = current_connection(*core).value();
    const QuicEngine& engine = dynamic_cast<QuicConnection&>(*connection).engine();
    const bool on_ngtcp2 = quic_engine_from_environment() == QuicEngineKind::Ngtcp2;
    EXPECT_EQ(dynamic_cast<const Ngtcp2Engine*>(&engine) != nullptr, on_ngtcp2);
    EXPECT_TRUE(this->run(ping(core)));
}

TYPED_TEST(QuicClient, ConnectsToAnIpv6Server) {
    auto core = this->connect({.ipv6 = true});
    if (!core && core.error().kind() == ClientErrorKind::Transport) {
        GTEST_SKIP() << "no IPv6 loopback here: " << fmt_client_error(core.error());
    }
    ASSERT_TRUE(core) << fmt_client_error(core.error());
    EXPECT_TRUE(this->run(ping(*core)));
}

TYPED_TEST(QuicClient, AFailedAttemptDiscardsItsStreamAndTheNextRequestOpensANewOne) {
    auto core = this->connected();
    ASSERT_TRUE(core);
    ASSERT_TRUE(this->run(ping(core)));
    this->server_->add_fault(ts::RequestFault{
        .match = {.opcode = ts::Opcode::Ping},
        .status = protocol::response_status_byte(protocol::ResponseStatus::Overloaded)});
    auto refused = this->run(ping(core));
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt_client_error(refused.error()), "server returned Overloaded: PONG");
    ASSERT_TRUE(this->run(ping(core)));

    const auto seen = this->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].stream_id, seen[1].stream_id);
    EXPECT_NE(seen[1].stream_id, seen[2].stream_id);
    EXPECT_EQ(seen[1].connection, seen[2].connection);
    // The discarded stream was ended by freeing it, not by an abort.
    const auto reset = this->logged([&](const ts::Event& e) {
        return e.kind == ts::EventKind::StreamReset && e.stream_id == seen[1].stream_id;
    });
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->code, 0u);
}

// A dropped request takes only its own stream with it: the connection carries on.
TYPED_TEST(QuicClient, RequestDroppedWhileItsResponseIsPendingKeepsTheConnection) {
    auto core = this->connected({.max_attempts = 1});
    ASSERT_TRUE(core);
    this->server_->add_fault(
        ts::RequestFault{.match = {.opcode = ts::Opcode::Ping}, .delay_before_header = 1000ms});
    auto dropped = this->run(runtime::race(ping(core), this->until_requests(1)));
    ASSERT_EQ(dropped.index(), 1u);
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);

    ASSERT_TRUE(this->run(ping(core)));
    const auto seen = this->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].connection, seen[1].connection);
    EXPECT_NE(seen[0].stream_id, seen[1].stream_id);
}

TYPED_TEST(QuicClient, OneLaneIsSharedInTurnWithinEachDeadline) {
    auto core = this->connected({.max_in_flight = 1});
    ASSERT_TRUE(core);
    auto connection = current_connection(*core).value();
    auto& quic = dynamic_cast<QuicConnection&>(*connection);
    auto body = [&]() -> runtime::Task<void> {
        const auto far = [] { return RequestDeadline{std::chrono::steady_clock::now() + 5s}; };
        auto first = co_await connection->acquire_lane(far());
        EXPECT_TRUE(first);
        const std::uint64_t first_stream = dynamic_cast<StreamLane&>(**first).stream_id();
        EXPECT_EQ(quic.lane_pool().open_lanes(), 1u);

        // The only lane is leased: a short deadline runs out.
        auto second = co_await connection->acquire_lane(
            RequestDeadline{std::chrono::steady_clock::now() + 50ms});
        EXPECT_EQ(fmt_client_error(second.error_or(client_errors::ClientClosed{})),
                  "operation timed out during stream acquisition");

        // Given back while another waits: the waiter gets the same stream.
        auto give_back = [&]() -> runtime::Task<void> {
            co_await runtime::sleep_for(20ms);
            (*first)->release();
            co_await runtime::sleep_for(10s);
        };
        auto reused = co_await runtime::race(connection->acquire_lane(far()), give_back());
        if (reused.index() != 0 || !std::get<0>(reused)) {
            ADD_FAILURE() << "the waiting acquisition did not get the lane given back";
            co_return;
        }
        auto& lane = std::get<0>(reused);
        EXPECT_EQ(dynamic_cast<StreamLane&>(**lane).stream_id(), first_stream);

        // Dropped after a failure while another waits: the waiter opens a new stream.
        auto drop = [&]() -> runtime::Task<void> {
            co_await runtime::sleep_for(20ms);
            lane = std::unexpected(ClientError(client_errors::ClientClosed{}));
            co_await runtime::sleep_for(10s);
        };
        auto fresh = co_await runtime::race(connection->acquire_lane(far()), drop());
        if (fresh.index() != 0 || !std::get<0>(fresh)) {
            ADD_FAILURE() << "the waiting acquisition did not open a new stream";
            co_return;
        }
        EXPECT_NE(dynamic_cast<StreamLane&>(**std::get<0>(fresh)).stream_id(), first_stream);
        EXPECT_EQ(quic.lane_pool().open_lanes(), 1u);
    };
    this->run(body());
    EXPECT_EQ(quic.lane_pool().open_lanes(), 0u);
}

// The stream pairs a burst opened stay for reuse while the connection is busy, and all but one
// go once it has been quiet for a second: an idle client does not keep its burst's streams.
TYPED_TEST(QuicClient, AQuietConnectionKeepsOneIdleStreamPair) {
    auto core = this->connected();
    ASSERT_TRUE(core);
    auto connection = current_connection(*core).value();
    auto& quic = dynamic_cast<QuicConnection&>(*connection);
    constexpr int kBurst = 4;
    this->run([&]() -> runtime::Task<void> {
        std::vector<std::unique_ptr<TransportLane>> lanes;
        for (int i = 0; i < kBurst; ++i) {
            auto lane = co_await connection->acquire_lane(
                RequestDeadline{std::chrono::steady_clock::now() + 5s});
            EXPECT_TRUE(lane);
            if (lane) {
                lanes.push_back(std::move(*lane));
            }
        }
        for (auto& lane : lanes) {
            lane->release();
        }
    }());
    this->drive_for(300ms);
    EXPECT_EQ(quic.lane_pool().idle_lanes(), std::uint64_t{kBurst});
    for (int i = 0; i < 100 && quic.lane_pool().idle_lanes() > 1; ++i) {
        this->drive_for(20ms);
    }
    EXPECT_EQ(quic.lane_pool().idle_lanes(), 1u);
    EXPECT_EQ(quic.lane_pool().open_lanes(), 1u);
    auto elapsed = this->run(ping(core));
    EXPECT_TRUE(elapsed) << fmt_client_error(elapsed.error());
}

TYPED_TEST(QuicClient, ConcurrentRequestsWithOneLaneTakeTurnsOnOneStream) {
    auto core = this->connected({.max_in_flight = 1});
    ASSERT_TRUE(core);
    auto body = [&]() -> runtime::Task<void> {
        bool first_done = false;
        auto first = [&]() -> runtime::Task<void> {
            EXPECT_TRUE(co_await ping(core));
            first_done = true;
            co_await runtime::sleep_for(10s);
        };
        auto both = co_await runtime::race(first(), [&]() -> runtime::Task<void> {
            EXPECT_TRUE(co_await ping(core));
            while (!first_done) {
                co_await runtime::sleep_for(1ms);
            }
        }());
        EXPECT_EQ(both.index(), 1u);
    };
    this->server_->add_fault(
        ts::RequestFault{.match = {.opcode = ts::Opcode::Ping}, .delay_before_header = 100ms});
    this->run(body());
    const auto seen = this->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].stream_id, seen[1].stream_id);
}

TYPED_TEST(QuicClient, StreamsTheServerOpensAreRefusedWithCodeOne) {
    this->server_->add_fault(
        ts::ConnectionFault{.transport = ts::Transport::Quic, .open_server_stream = true});
    auto core = this->connected();
    ASSERT_TRUE(core);
    const auto server_stream = [](const ts::Event& e) {
        return e.stream_id.has_value() && (*e.stream_id & 0x3) == 0x1;
    };
    for (const auto kind : {ts::EventKind::StreamReset, ts::EventKind::StopSending}) {
        const auto refused =
            this->logged([&](const ts::Event& e) { return e.kind == kind && server_stream(e); });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code, 1u);
    }
    EXPECT_TRUE(this->run(ping(core)));  // the client's own streams are unaffected
}

TYPED_TEST(QuicClient, TimeoutsEndTheLaneAndNameTheirStep) {
    // The reply comes after the deadline, before its first byte or inside its header: the
    // read times out and the stream is aborted, not merely dropped.
    for (const ts::RequestFault& late :
         {ts::RequestFault{.match = {.opcode = ts::Opcode::Ping}, .delay_before_header = 2000ms},
          ts::RequestFault{.match = {.opcode = ts::Opcode::Ping}, .delay_mid_header = 2000ms}}) {
        auto core = this->connected({.request_timeout = 300ms, .max_attempts = 1});
        ASSERT_TRUE(core);
        this->server_->add_fault(late);
        auto result = this->run(ping(core));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error() == ClientError(client_errors::Timeout{Operation::StreamRead}) ||
                    result.error() ==
                        ClientError(client_errors::Timeout{Operation::ResponseBodyRead}))
            << fmt_client_error(result.error());
        // The server kept acknowledging: the request cost its stream, not the connection.
        EXPECT_EQ(core->status().state(), ConnectionState::Connected);
        const auto request = this->requests().back();
        const auto reset = this->logged([&](const ts::Event& e) {
            return e.kind == ts::EventKind::StreamReset && e.connection == request.connection &&
                   e.stream_id == request.stream_id;
        });
        ASSERT_TRUE(reset);
        EXPECT_EQ(reset->code, 1u);
        this->server_->clear_faults();
    }
    // The server reads nothing more: a frame far beyond the stream's window cannot leave,
    // and the write's timer aborts the lane with code 1.
    {
        auto core = this->connected({.request_timeout = 500ms, .max_attempts = 1});
        ASSERT_TRUE(core);
        this->server_->add_fault(
            ts::RequestFault{.match = {.opcode = ts::Opcode::Ping}, .stop_reading = true});
        ASSERT_TRUE(this->run(ping(core)));
        auto result = this->run(execute_request(core, set_request(8u << 20), accept_any));
        ASSERT_FALSE(result);
        const ClientError timed_out = client_errors::Timeout{Operation::StreamWrite};
        EXPECT_TRUE(result.error() == timed_out ||
                    result.error() == ambiguous_outcome(Operation::Set, timed_out))
            << fmt_client_error(result.error());
        // The frame went out on the ping's stream, which the lane reused.
        const auto request = this->requests().back();
        const auto reset = this->logged([&](const ts::Event& e) {
            return e.kind == ts::EventKind::StreamReset && e.connection == request.connection &&
                   e.stream_id == request.stream_id;
        });
        ASSERT_TRUE(reset);
        EXPECT_EQ(reset->code, 1u);
    }
}

TYPED_TEST(QuicClient, ReadFailuresAndRetriesBehaveAsOnTcp) {
    auto core = this->connected({.max_attempts = 1});
    ASSERT_TRUE(core);
    // The stream reset in the middle of the reply: a read error, the lane aborted.
    this->server_->add_fault(ts::RequestFault{
        .match = {.opcode = ts::Opcode::Ping}, .cut = ts::Cut::ResetMidReply, .reset_code = 9});
    auto reset = this->run(ping(core));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(),
              ClientError(client_errors::Transport{TypeParam::kBackend, Operation::StreamRead,
                                                   "stream reset by peer with code 9"}));
    EXPECT_EQ(core->status().state(), ConnectionState::Failed);

    // The stream finished inside the header: a read error, and the lane aborted.
    auto finished = this->connected({.max_attempts = 1});
    ASSERT_TRUE(finished);
    this->server_->add_fault(ts::RequestFault{
        .match = {.opcode = ts::Opcode::Ping}, .payload = Bytes{}, .cut = ts::Cut::FinishMidReply});
    auto early = this->run(ping(finished));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), ClientError(client_errors::Transport{
                                 TypeParam::kBackend, Operation::StreamRead, "early eof"}));
    const auto request = this->requests().back();
    const auto aborted = this->logged([&](const ts::Event& e) {
        return e.kind == ts::EventKind::StreamReset && e.connection == request.connection &&
               e.stream_id == request.stream_id;
    });
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->code, 1u);

    // A retryable request is retried on a new connection with identical bytes.
    auto retried = this->connected({.max_attempts = 3});
    ASSERT_TRUE(retried);
    const std::size_t before = this->requests().size();
    this->server_->add_fault(
        ts::RequestFault{.match = {.opcode = ts::Opcode::Ping}, .cut = ts::Cut::CloseAfterRequest});
    ASSERT_TRUE(this->run(ping(retried)));
    auto seen = this->requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before].raw, seen[before + 1].raw);
    EXPECT_NE(seen[before].connection, seen[before + 1].connection);
    EXPECT_EQ(retried->status().state(), ConnectionState::Connected);

    // A retry-forbidden one is not, and its outcome is unknown.
    this->server_->add_fault(
        ts::RequestFault{.match = {.opcode = ts::Opcode::Set}, .cut = ts::Cut::CloseAfterRequest});
    auto set = this->run(execute_request(retried, set_request(3), accept_any));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), ClientErrorKind::AmbiguousOutcome)
        << fmt_client_error(set.error());
    EXPECT_EQ(retried->status().state(), ConnectionState::Failed);
    EXPECT_TRUE(this->run(ping(retried)));  // repaired first
}

TYPED_TEST(QuicClient, ReconnectClosesTheConnectionItReplaces) {
    auto core = this->connected();
    ASSERT_TRUE(core);
    auto before = current_connection(*core).value();
    ASSERT_TRUE(this->run(reconnect(core)));
    EXPECT_NE(before, current_connection(*core).value());
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
    const auto closed =
        this->logged([](const ts::Event& e) { return e.kind == ts::EventKind::ConnectionClosed; });
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "client closed");
    EXPECT_TRUE(this->run(ping(core)));
}

TYPED_TEST(QuicClient, AConnectionDroppedWithoutACloseIsClosedAllTheSame) {
    auto core = this->connected();
    ASSERT_TRUE(core);
    ASSERT_TRUE(this->run(ping(core)));
    this->cores_.clear();
    core.reset();  // the last reference to the client, and with it to its connection
    const auto closed =
        this->logged([](const ts::Event& e) { return e.kind == ts::EventKind::ConnectionClosed; });
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 0u);
    EXPECT_EQ(closed->reason, "client closed");
}

TYPED_TEST(QuicClient, AConnectionClosedRightAfterItsHandshakeTellsTheServer) {
    // The close follows the handshake at once, before the server can have confirmed it.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto core = this->connected();
        ASSERT_TRUE(core);
        const auto accepted = this->server_->log().of_kind(ts::EventKind::ConnectionAccepted);
        ASSERT_EQ(accepted.size(), static_cast<std::size_t>(round + 1));
        const std::uint64_t id = accepted.back().connection;
        current_connection(*core).value()->close();
        const auto closed = this->logged([id](const ts::Event& e) {
            return e.kind == ts::EventKind::ConnectionClosed && e.connection == id;
        });
        ASSERT_TRUE(closed);
        EXPECT_TRUE(closed->by_peer);
        EXPECT_EQ(closed->code, 0u);
        EXPECT_EQ(closed->reason, "client closed");
    }
}

TYPED_TEST(QuicClient, EveryReplacedConnectionIsClosedWithCodeZero) {
    // Replacements after a read error and a stream reset, after a request, and right after
    // the handshake, each with the runtime driven (or left alone) for a random while in
    // between, so the closes meet the background tasks in every state.
    constexpr int kCycles = 200;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    auto core = this->connected({.max_attempts = 1});
    ASSERT_TRUE(core);
    auto pause = [&] {
        const auto delay = std::chrono::microseconds(random() % 3000);
        if (random() % 2 == 0) {
            std::this_thread::sleep_for(delay);
        } else {
            this->drive_for(delay);
        }
    };
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        switch (random() % 3) {
            case 0: {
                this->server_->add_fault(ts::RequestFault{.match = {.opcode = ts::Opcode::Ping},
                                                          .cut = ts::Cut::ResetMidReply});
                ASSERT_FALSE(this->run(ping(core)));
                pause();
                ASSERT_TRUE(this->run(ping(core)));  // on a new connection
                break;
            }
            case 1:
                ASSERT_TRUE(this->run(ping(core)));
                pause();
                ASSERT_TRUE(this->run(reconnect(core)));
                break;
            default:
                ASSERT_TRUE(this->run(reconnect(core)));
                break;
        }
        pause();
    }

    const auto accepted = this->server_->log().of_kind(ts::EventKind::ConnectionAccepted);
    ASSERT_EQ(accepted.size(), static_cast<std::size_t>(kCycles + 1));
    std::set<std::uint64_t> replaced;
    for (std::size_t i = 0; i + 1 < accepted.size(); ++i) {
        replaced.insert(accepted[i].connection);
    }
    auto closes = [&] {
        std::vector<ts::Event> found;
        for (const auto& event : this->server_->log().of_kind(ts::EventKind::ConnectionClosed)) {
            if (replaced.contains(event.connection)) {
                found.push_back(event);
            }
        }
        return found;
    };
    for (int i = 0; i < 250 && closes().size() < replaced.size(); ++i) {
        this->drive_for(20ms);
    }
    std::set<std::uint64_t> closed;
    for (const auto& event : closes()) {
        closed.insert(event.connection);
        EXPECT_TRUE(event.by_peer && !event.transport_error && event.code == 0 &&
                    event.reason == "client closed")
            << "connection " << event.connection << " ended with code " << event.code << " ("
            << event.reason << ")" << (event.by_peer ? " by the client" : " by the server");
    }
    for (const std::uint64_t id : replaced) {
        EXPECT_TRUE(closed.contains(id)) << "connection " << id << " was never closed";
    }
}

TYPED_TEST(QuicClient, ConnectClientRefusingTheKeySettingsClosesTheNewConnection) {
    ClientOptions options = options_for(*this->server_, this->server_->quic_port());
    options.value_protection.encryption_profile_explicit = true;  // Robust, but no keys
    auto client = this->run(connect_client(TypeParam::make_transport(), std::move(options)));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(),
              configuration_error("encryption", "an encryption profile requires client_root_key"));
    // Refused only after the server accepted the handshake; the server then hears the close.
    EXPECT_EQ(this->server_->log().of_kind(ts::EventKind::ConnectionAccepted).size(), 1u);
    const auto closed =
        this->logged([](const ts::Event& e) { return e.kind == ts::EventKind::ConnectionClosed; });
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 0u);
    EXPECT_EQ(closed->reason, "client closed");
}

TYPED_TEST(QuicClient, ConnectFailuresAreReported) {
    const auto backend = TypeParam::kBackend;
    this->server_->add_fault(
        ts::ConnectionFault{.transport = ts::Transport::Quic, .alpn = ts::AlpnFault::NoAlpn});
    auto no_alpn = this->connect();
    ASSERT_FALSE(no_alpn);
    EXPECT_EQ(no_alpn.error(),
              ClientError(client_errors::Transport{backend, Operation::Handshake,
                                                   "server did not negotiate an ALPN protocol"}));

    this->server_->add_fault(
        ts::ConnectionFault{.transport = ts::Transport::Quic, .alpn = ts::AlpnFault::WrongAlpn});
    auto wrong = this->connect();
    ASSERT_FALSE(wrong);
    // Refused in the handshake (OpenSSL checks the selection against its offer) or by the
    // negotiated-protocol check.
    EXPECT_TRUE(wrong.error().kind() == ClientErrorKind::Connection ||
                wrong.error().kind() == ClientErrorKind::Transport)
        << fmt_client_error(wrong.error());

    this->server_->add_fault(ts::ConnectionFault{.transport = ts::Transport::Quic,
                                                 .handshake = ts::HandshakeFault::Stall});
    auto stalled = this->connect({.connect_timeout = 300ms});
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), ClientError(client_errors::Timeout{Operation::ConnectionSetup}));

    // Nothing listens: the kernel's refusals change nothing, the handshake times out.
    const std::uint16_t closed_port = [] {
        auto socket = runtime::detail::bound_socket(runtime::SocketAddress::ipv4_loopback(0),
                                                    SOCK_DGRAM, true)
                          .value();
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        return ntohs(bound.sin_port);
    }();
    auto unanswered = this->connect({.connect_timeout = 300ms, .port = closed_port});
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error(), ClientError(client_errors::Timeout{Operation::ConnectionSetup}));
}

TYPED_TEST(QuicClient, LaneStepsRefuseWhatTheyCannotCarry) {
    auto core = this->connected({.max_attempts = 1, .budget = 64});
    ASSERT_TRUE(core);
    // A response body larger than the whole budget is refused.
    this->server_->add_fault(
        ts::RequestFault{.match = {.opcode = ts::Opcode::Ping}, .payload = Bytes(100, 'x')});
    auto big_reply = this->run(ping(core));
    ASSERT_FALSE(big_reply);
    EXPECT_EQ(big_reply.error(), ClientError(client_errors::ResourceLimit{100, 64}));

    // A lane given back carries nothing more.
    auto connection = current_connection(*core).value();
    auto body = [&]() -> runtime::Task<void> {
        const RequestDeadline deadline{std::chrono::steady_clock::now() + 5s};
        auto lane = co_await connection->acquire_lane(deadline);
        EXPECT_TRUE(lane);
        // A frame larger than the whole budget is refused before anything is written.
        auto frame = encode_operation_request(set_request(100), 7).value();
        const std::uint64_t length = frame.total_length();
        auto too_big = co_await (*lane)->send_request(std::move(frame), 1s);
        EXPECT_EQ(too_big.error_or(client_errors::ClientClosed{}),
                  ClientError(client_errors::ResourceLimit{length, 64}));
        (*lane)->release();
        const ClientError released =
            client_errors::Connection{"stream lane has already been released"};
        auto sent = co_await (*lane)->send_request(
            encode_operation_request(build_ping_request(), 7).value(), 1s);
        EXPECT_EQ(sent.error_or(client_errors::ClientClosed{}), released);
        std::optional<protocol::IncomingFrame> response;
        auto read =
            co_await (*lane)->read_response(deadline, protocol::RESPONSE_FRAME_MAX, response);
        EXPECT_EQ(read.error_or(client_errors::ClientClosed{}), released);
        EXPECT_FALSE(response);
    };
    this->run(body());
    EXPECT_EQ(this->requests().size(), 1u);  // only the ping
}

// Once the client has taken in the server's CONNECTION_CLOSE, a stream of that connection
// refuses a request's first byte: nothing can have left, so the send is not "written"
// and a mutation failing there is not made ambiguous.
TYPED_TEST(QuicClient, ASendRefusedByAnEndedConnectionHasNotLeft) {
    auto core = this->connected({.max_attempts = 1});
    ASSERT_TRUE(core);
    this->server_->add_fault(end_after_ping(ts::Cut::CloseAfterReply));
    ASSERT_TRUE(this->run(ping(core)));
    auto connection = current_connection(*core).value();
    auto body = [&]() -> runtime::Task<void> {
        for (int i = 0; i < 250 && connection->liveness() != ConnectionLiveness::Ended; ++i) {
            co_await runtime::sleep_for(20ms);
        }
        EXPECT_EQ(connection->liveness(), ConnectionLiveness::Ended);
        auto lane = co_await connection->acquire_lane(
            RequestDeadline{std::chrono::steady_clock::now() + 5s});
        if (!lane) {
            ADD_FAILURE() << fmt_client_error(lane.error());
            co_return;
        }
        auto sent =
            co_await (*lane)->send_request(encode_operation_request(set_request(), 9).value(), 1s);
        EXPECT_FALSE(sent);
        EXPECT_FALSE((*lane)->request_may_have_left());
    };
    this->run(body());
    EXPECT_EQ(this->requests().size(), 1u);  // only the ping
}

// A PING is answered, and a while later the server closes the connection or cuts the PING's
// stream while nothing drives the client: the next SET goes out once and is answered.
TYPED_TEST(QuicClient, AnEndAWhileAfterTheReplyIsMetBeforeTheNextRequest) {
    for (const LateEnd& end : LATE_ENDS) {
        SCOPED_TRACE(end.name);
        auto core = this->connected();
        ASSERT_TRUE(core);
        const std::size_t read = requests_read(*this->server_);
        this->server_->add_fault(late_end_after(ts::Opcode::Ping, end));
        ASSERT_TRUE(this->run(ping(core)));
        ASSERT_TRUE(await_late_end(*this->server_, read, ts::Opcode::Ping, end));

        const std::size_t before = requests_seen(*this->server_, ts::Opcode::Set);
        // Namespace 1 does not exist: the server's refusal is an answer too.
        auto set = this->run(execute_request(core, set_request(), accept_any));
        EXPECT_TRUE(set || set.error().kind() == ClientErrorKind::Server)
            << fmt_client_error(set.error());
        EXPECT_EQ(requests_seen(*this->server_, ts::Opcode::Set) - before, 1u);
    }
}

TYPED_TEST(QuicClient, OpeningChecksTheRuntimeAndTheTlsPolicyFirst) {
    const auto transport = TypeParam::make_transport();
    // No runtime drives this thread.
    const auto outside = transport->require_runtime();
    ASSERT_FALSE(outside);
    ASSERT_NE(std::get_if<client_errors::Runtime>(&outside.error().value()), nullptr);
    EXPECT_EQ(std::get_if<client_errors::Runtime>(&outside.error().value())->backend,
              TypeParam::kBackend);

    ConnectionOpenRequest request{
        .tls = this->tls_config(),
        .timeout = 5s,
        .server_address = runtime::SocketAddress::ipv4_loopback(this->server_->quic_port()),
        .server_name = "localhost",
        .budget = new_request_budget(1024),
        .max_in_flight = 1,
    };
    request.tls.alpn_protocols = {"h3"};
    auto refused = this->run(transport->open_connection(std::move(request)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ClientError(client_errors::Transport{
                                   TypeParam::kBackend, Operation::TlsInitialization,
                                   "invalid tls.alpn_protocols: must offer only quorvelin/1"}));
}

}  // namespace
}  // namespace quorvelin::core
