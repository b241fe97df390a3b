/*
 * Runs a client core over TLS on TCP against a test server and checks both ends of the exchange. A
 * test gets a core from the fixture, arms faults on the server, runs a request coroutine to its
 * end with run(), and then compares the client's result and connection state with the requests and
 * connections the server logged. A fault has to be added before the request or connect it is meant
 * for. The log is not reset within a test, so expected counts include the earlier steps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/client_test_support.hpp"
#include "e2e/transport_flavors.hpp"
#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/client/connection_management.hpp"
#include "quorvelin/core/config/client_options.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/execution/request_pipeline.hpp"
#include "quorvelin/core/request/request_builders.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/transport/tcp/tls_over_tcp.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core {
namespace {

namespace ts = testserver;
using namespace e2e;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using S = protocol::ResponseStatus;

// The flavor argument supplies the transport, the runtime and the server port, so the tests below
// name none of them except in connect_with(), which goes through connect_client() with complete
// options instead of a few overrides.
class TlsOverTcpClient : public TestServerCores<TlsOverTcp> {
  protected:
    // Options as a caller fills them: the server's endpoint, its CA as the only root.
    ClientOptions client_options() { return options_for(*server_, server_->tcp_port()); }

    // On success the core is also added to the fixture's cores_, while the caller still gets the
    // whole client. A failed connect adds nothing and hands its error back unchanged.
    std::expected<ConnectedClient, ClientError> connect_with(ClientOptions options) {
        auto client = run(connect_client(TlsOverTcp::make_transport(), std::move(options)));
        if (client) {
            cores_.push_back(client->core);
        }
        return client;
    }
};

// Request IDs count up from 0 on a connection, so two pings on the same one differ only in their
// last byte: 01 00, then 01 01.
TEST_F(TlsOverTcpClient, ConnectsAndPingsWithTheExactFrames) {
    auto core = connected();
    ASSERT_TRUE(core);
    EXPECT_TRUE(requests().empty());  // connect sends nothing

    for (int i = 0; i < 2; ++i) {
        auto elapsed = run(ping(core));
        ASSERT_TRUE(elapsed) << fmt_client_error(elapsed.error());
        // Zero is allowed, because a short round trip may round down to it; only a negative time
        // would be wrong.
        EXPECT_GE(elapsed->count(), 0);
    }
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].raw, (Bytes{0x01, 0x00}));  // opcode, then the vu128 request ID
    EXPECT_EQ(seen[1].raw, (Bytes{0x01, 0x01}));
    EXPECT_EQ(seen[0].connection, seen[1].connection);
    EXPECT_EQ(server_->log().of_kind(ts::EventKind::ConnectionAccepted).size(), 1u);
}

// The server reads the first ping and closes without answering. A ping may safely run twice, so
// the core opens a new connection and sends it again, and the caller sees only the success.
TEST_F(TlsOverTcpClient, RetryableRequestIsRetriedOnceOnANewConnectionWithIdenticalBytes) {
    auto core = connected();
    ASSERT_TRUE(core);
    // The fault is spent on one request: the second ping matches the same opcode but is answered.
    server_->add_fault(
        ts::RequestFault{.match = {.opcode = ts::Opcode::Ping}, .cut = ts::Cut::CloseAfterRequest});
    auto elapsed = run(ping(core));
    ASSERT_TRUE(elapsed) << fmt_client_error(elapsed.error());

    const auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].raw, seen[1].raw);
    // ID 0 is right on both connections, since the retry is the first request on the new one. This
    // is why the same bytes can be sent again.
    EXPECT_EQ(seen[0].request_id, 0u);
    EXPECT_EQ(seen[1].request_id, 0u);
    EXPECT_NE(seen[0].connection, seen[1].connection);
    EXPECT_EQ(server_->log().of_kind(ts::EventKind::ConnectionAccepted).size(), 2u);
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
}

// A SET whose connection closes after transmission may or may not have been applied. Sending it
// again could apply it twice, so the core reports the outcome as unknown, with the connection
// error as its cause.
TEST_F(TlsOverTcpClient, RetryForbiddenRequestIsNotRetriedAndItsOutcomeIsAmbiguous) {
    auto core = connected();
    ASSERT_TRUE(core);
    server_->add_fault(
        ts::RequestFault{.match = {.opcode = ts::Opcode::Set}, .cut = ts::Cut::CloseAfterRequest});
    auto result = run(execute_request(core, set_request(), accept_any));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              ambiguous_outcome(Operation::Set, client_errors::Connection{"early eof"}));
    EXPECT_EQ(fmt_client_error(result.error()),
              "SET result is unknown after request transmission: connection failed: early eof");
    // Count before the ping below, which adds a request of its own. With no retry nothing has
    // repaired the connection yet, so the state is still Failed.
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(core->status().state(), ConnectionState::Failed);

    // The next request repairs the connection first.
    EXPECT_TRUE(run(ping(core)));
    EXPECT_EQ(server_->log().of_kind(ts::EventKind::ConnectionAccepted).size(), 2u);
}

// A complete response with an error status is a finished exchange: the caller gets an error, but
// the stream is still in step, so the connection stays Connected and the next case uses it again.
TEST_F(TlsOverTcpClient, StatusAdmissionEndToEnd) {
    // Three attempts leave room for a retry, so a single logged request per case shows that these
    // statuses are not retried, rather than that the attempts had run out.
    auto core = connected({.max_attempts = 3});
    ASSERT_TRUE(core);
    struct Case {
        ts::Opcode opcode;
        S status;
        Bytes payload;
        std::string display;
    };
    // The byte 0xFF cannot occur in UTF-8, so the message shows U+FFFD, encoded as EF BF BD, in
    // its place. An empty payload leaves nothing after the colon. The opcode matters for Timeout:
    // for PING it is merely unexpected, while for SET it leaves the outcome unknown. NoCapacity is
    // a definite refusal even for SET.
    const Case cases[] = {
        {ts::Opcode::Ping,
         S::Overloaded,
         {'b', 'u', 's', 'y', ' ', 0xFF},
         "server returned Overloaded: busy \xEF\xBF\xBD"},
        {ts::Opcode::Ping, S::InternalError, {}, "server returned Internal: "},
        {ts::Opcode::Ping, S::Timeout, {}, "unexpected PING response: unexpected status Timeout"},
        {ts::Opcode::Ping, S::TooLarge, {}, "unexpected PING response: unexpected status TooLarge"},
        {ts::Opcode::Ping, S::NotFound, {}, "unexpected PING response: unexpected status NotFound"},
        {ts::Opcode::Ping,
         S::UnsupportedOpcode,
         {},
         "unexpected PING response: unexpected status UnsupportedOpcode"},
        {ts::Opcode::Set,
         S::Timeout,
         {},
         "SET result is unknown after request transmission: unexpected SET response: "
         "unexpected status Timeout"},
        {ts::Opcode::Set, S::NoCapacity, {'f', 'u', 'l', 'l'}, "server returned NoCapacity: full"},
    };
    for (const Case& c : cases) {
        // The log grows over the cases, so each is measured from its own start: the third case
        // begins with 2 requests and must end with 3.
        const std::size_t before = requests().size();
        server_->add_fault(ts::RequestFault{.match = {.opcode = c.opcode},
                                            .status = protocol::response_status_byte(c.status),
                                            .payload = c.payload});
        std::expected<void, ClientError> result;
        if (c.opcode == ts::Opcode::Ping) {
            auto pinged = run(ping(core));
            // The measured time is dropped so that PING and SET share one result type and the same
            // checks below.
            result = pinged ? std::expected<void, ClientError>{} : std::unexpected(pinged.error());
        } else {
            result = run(execute_request(core, set_request(), accept_any));
        }
        ASSERT_FALSE(result) << c.display;
        EXPECT_EQ(fmt_client_error(result.error()), c.display);
        EXPECT_EQ(requests().size(), before + 1) << "not retried: " << c.display;
        EXPECT_EQ(core->status().state(), ConnectionState::Connected) << c.display;
    }
}

// The breaks column tells whether the stream can still be used. A wrong request ID arrives in a
// well-formed frame, so the next response starts where it should. After a bad ID encoding, a cut
// reply or a refused length, the reader no longer knows where the next response begins, and the
// connection is given up.
TEST_F(TlsOverTcpClient, MalformedResponsesGiveTheirErrors) {
    // With a second attempt the ping could succeed on a new connection and hide the error under
    // test.
    auto core = connected({.max_attempts = 1});
    ASSERT_TRUE(core);
    struct Case {
        ts::RequestFault fault;
        std::string display;
        bool breaks;
    };
    // The mismatch case has to stay first: its text names request ID 0, which only the first
    // request on a connection carries. After any other case the follow-up ping would have used
    // that ID already. The oversized length is one byte over the limit of 64 MiB: 64 * 1024 * 1024
    // = 67108864.
    const Case cases[] = {
        {{.match = {.opcode = ts::Opcode::Ping}, .request_id = 999},
         "unexpected PING response: response request ID 999 does not match request ID 0",
         false},
        {{.match = {.opcode = ts::Opcode::Ping}, .header = ts::HeaderFault::NonCanonicalRequestId},
         "connection failed: response request ID uses a non-canonical vu128 encoding",
         true},
        {{.match = {.opcode = ts::Opcode::Ping}, .cut = ts::Cut::CloseMidReply},
         "connection failed: early eof",
         true},
        {{.match = {.opcode = ts::Opcode::Ping}, .header = ts::HeaderFault::OversizedPayloadLength},
         "connection failed: value is too large: 67108865 bytes exceeds 67108864",
         true},
    };
    for (const Case& c : cases) {
        server_->add_fault(c.fault);
        auto result = run(ping(core));
        ASSERT_FALSE(result) << c.display;
        EXPECT_EQ(fmt_client_error(result.error()), c.display);
        EXPECT_EQ(core->status().state(),
                  c.breaks ? ConnectionState::Failed : ConnectionState::Connected)
            << c.display;
        ASSERT_TRUE(run(ping(core)));  // repaired (or untouched) for the next case
    }
}

TEST_F(TlsOverTcpClient, DeadlinesNameTheirStepAndNothingOutlivesThem) {
    // A reply later than the deadline: the read times out, and the retry finds no time left
    // for the reconnect.
    {
        // The 300 ms cover the whole request with its retries, not each attempt. The first read
        // uses them up, so the second attempt fails at its reconnect, and the error names that
        // step.
        auto core = connected({.request_timeout = 300ms, .max_attempts = 2});
        ASSERT_TRUE(core);
        server_->add_fault(
            ts::RequestFault{.match = {.opcode = ts::Opcode::Ping}, .delay_before_header = 2000ms});
        const auto start = std::chrono::steady_clock::now();
        auto result = run(ping(core));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(result);
        EXPECT_EQ(fmt_client_error(result.error()), "operation timed out during connection retry");
        // The bound lies well under the 2000 ms delay, so passing it shows that the client did not
        // wait for the late reply, and still leaves a slow machine more than a second.
        EXPECT_LT(elapsed, 1500ms);
    }
    // One attempt: the read's own timeout is reported.
    {
        auto core = connected({.request_timeout = 300ms, .max_attempts = 1});
        ASSERT_TRUE(core);
        // Here the reply stalls after its status byte, so the deadline must also end a read that
        // has already received something. A stall within the header is still reported as a
        // response body read.
        server_->add_fault(
            ts::RequestFault{.match = {.opcode = ts::Opcode::Ping}, .delay_mid_header = 2000ms});
        auto result = run(ping(core));
        ASSERT_FALSE(result);
        EXPECT_EQ(fmt_client_error(result.error()),
                  "operation timed out during response body read");
        // The rest of the reply may still arrive on this connection, so it cannot carry another
        // request.
        EXPECT_EQ(core->status().state(), ConnectionState::Failed);
    }
}

// A request dropped while it waits for its response leaves that response, or the rest of
// it, on the stream. The connection is retired, so the next request starts on a new one
// instead of reading what was meant for the dropped one.
TEST_F(TlsOverTcpClient, RequestDroppedWhileItsResponseIsPendingRetiresTheConnection) {
    struct Case {
        const char* name;
        ts::RequestFault fault;
        std::chrono::milliseconds linger;  // lets the part of the reply sent so far arrive
    };
    // In the first case the server sends nothing for 1000 ms, so there is nothing to linger for.
    // In the second, 100 ms are enough for the status byte to arrive and end long before the rest
    // is sent.
    const Case cases[] = {
        {"before the header",
         {.match = {.opcode = ts::Opcode::Ping}, .delay_before_header = 1000ms},
         0ms},
        {"after the status byte",
         {.match = {.opcode = ts::Opcode::Ping}, .delay_mid_header = 1000ms},
         100ms},
    };
    // Counts over both cases, because the server's log does too: 2 connections are expected after
    // the first case and 4 after the second.
    std::size_t connections = 0;
    for (const Case& c : cases) {
        auto core = connected({.max_attempts = 1});
        ASSERT_TRUE(core);
        const std::size_t before = requests().size();
        server_->add_fault(c.fault);
        // The second task finishes once the server has logged the ping and the linger has passed.
        // Index 1 means that it won, so the ping was dropped after it was sent and before its
        // reply was complete.
        auto dropped = run(runtime::race(ping(core), until_requests(before + 1, c.linger)));
        ASSERT_EQ(dropped.index(), 1u) << c.name;
        // Checked before any other call on the core: dropping the request is itself what retires
        // the connection, not the next request finding it unusable.
        EXPECT_EQ(core->status().state(), ConnectionState::Failed) << c.name;

        // This succeeds although only one attempt is allowed, so replacing a failed connection
        // before sending does not count as a retry.
        auto next = run(ping(core));
        ASSERT_TRUE(next) << c.name << ": " << fmt_client_error(next.error());
        const auto seen = requests();
        ASSERT_EQ(seen.size(), before + 2) << c.name;
        EXPECT_NE(seen[before].connection, seen[before + 1].connection) << c.name;
        connections += 2;  // the core's first connection and its replacement
        EXPECT_EQ(server_->log().of_kind(ts::EventKind::ConnectionAccepted).size(), connections)
            << c.name;
        EXPECT_EQ(core->status().state(), ConnectionState::Connected) << c.name;
    }
}

// A response over the byte budget is refused part-way, leaving the rest of it on the
// stream: the next request goes out on a new connection, not onto the retired one.
TEST_F(TlsOverTcpClient, ResponseOverTheBudgetLeavesTheNextRequestANewConnection) {
    auto core = connected({.max_attempts = 1, .budget = 4096});
    ASSERT_TRUE(core);
    // The namespace is opened directly in the server's store. Opening it through the client would
    // add a request to the log, where exactly the ping and the SET are expected below.
    server_->store().execute(
        {ts::Opcode::NamespaceOpen, 0,
         ts::requests::NamespaceOpen{bytes_of("items"), true, ts::WirePolicy{}}});
    const NamespaceId ns = server_->store().find_namespace(bytes_of("items")).value().id;
    // The payload of 65536 bytes is 16 times the client's budget of 4096.
    server_->add_fault(
        ts::RequestFault{.match = {.opcode = ts::Opcode::Ping}, .payload = Bytes(64 * 1024, 'x')});
    auto big_reply = run(ping(core));
    ASSERT_FALSE(big_reply);
    EXPECT_EQ(big_reply.error().kind(), ClientErrorKind::ResourceLimit);

    auto set = build_set_request(ns, protocol::wire_item_id_from_bytes(bytes_of("k")).value(),
                                 SetOptions{}, bytes_of("v"));
    auto stored = run(execute_request(core, std::move(set).value(), accept_any));
    ASSERT_TRUE(stored) << fmt_client_error(stored.error());
    // Looks in the store itself, so the SET is known to have been applied and not merely answered.
    EXPECT_TRUE(server_->store().find_item(ns, bytes_of("k")).has_value());
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].connection, seen[1].connection);
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
}

// The ping has to come first, because the server stops reading only after the request that matches
// the fault. The SET then carries a value of 48 << 20 = 50331648 bytes, which fills the buffers
// and blocks until the 500 ms are over.
TEST_F(TlsOverTcpClient, WriteThatCannotFinishTimesOutAsRequestWrite) {
    auto core = connected({.request_timeout = 500ms, .max_attempts = 1});
    ASSERT_TRUE(core);
    // The server stops reading; a frame far larger than the socket buffers cannot leave.
    server_->add_fault(
        ts::RequestFault{.match = {.opcode = ts::Opcode::Ping}, .stop_reading = true});
    ASSERT_TRUE(run(ping(core)));  // answered; then the server reads nothing more
    auto result = run(execute_request(core, set_request(48u << 20), accept_any));
    ASSERT_FALSE(result);
    // Part of the frame has already left, so even an unfinished write is reported as an unknown
    // outcome, with the write timeout as its cause.
    EXPECT_EQ(result.error(),
              ambiguous_outcome(Operation::Set, client_errors::Timeout{Operation::RequestWrite}));
}

// Only one holder can have the connection's lane. The second request waits for it until its own
// deadline, 50 ms away, and not until the first holder's, 5 s away.
TEST_F(TlsOverTcpClient, LaneAcquisitionWaitsForTheRunningAttemptWithinItsDeadline) {
    auto core = connected();
    ASSERT_TRUE(core);
    auto connection = current_connection(*core).value();
    // The coroutine reaches the captured variables through this closure, so the closure needs a
    // name and must live until run() returns.
    auto body = [&]() -> runtime::Task<void> {
        const auto far = RequestDeadline{std::chrono::steady_clock::now() + 5s};
        auto first = co_await connection->acquire_lane(far);
        EXPECT_TRUE(first);
        const auto near = RequestDeadline{std::chrono::steady_clock::now() + 50ms};
        auto second = co_await connection->acquire_lane(near);
        // error_or() supplies a different error if the lane was granted after all, so the
        // comparison fails instead of reading an error that is not there.
        EXPECT_EQ(second.error_or(client_errors::ClientClosed{}),
                  ClientError(client_errors::Timeout{Operation::StreamAcquisition}));
        first = std::unexpected(ClientError(client_errors::ClientClosed{}));  // releases the lane
        // The lane is free again by now, yet a deadline already passed still gives the timeout.
        const auto passed = RequestDeadline{std::chrono::steady_clock::now() - 1ms};
        auto third = co_await connection->acquire_lane(passed);
        EXPECT_EQ(fmt_client_error(third.error_or(client_errors::ClientClosed{})),
                  "operation timed out during stream acquisition");
    };
    run(body());
}

TEST_F(TlsOverTcpClient, ReconnectReplacesAHealthyConnectionAndConcurrentRepairsShareOne) {
    auto core = connected();
    ASSERT_TRUE(core);
    auto before = current_connection(*core).value();
    // reconnect() replaces the connection even though nothing is wrong with it, which the second
    // accepted connection confirms.
    ASSERT_TRUE(run(reconnect(core)));
    auto after = current_connection(*core).value();
    EXPECT_NE(before, after);
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
    EXPECT_EQ(server_->log().of_kind(ts::EventKind::ConnectionAccepted).size(), 2u);

    // Two repairs of the same broken connection open one replacement.
    mark_connection_failed(*core, *after);
    auto body = [&]() -> runtime::Task<void> {
        const RequestDeadline deadline{std::chrono::steady_clock::now() + 5s};
        // Both repairs name the connection they found broken. That lets the core tell a repair
        // still to be made from one that another caller has already finished.
        auto both =
            co_await runtime::race(ensure_connection(*core, after, deadline),
                                   [&]() -> runtime::Task<std::expected<void, ClientError>> {
                                       co_return co_await ensure_connection(*core, after, deadline);
                                   }());
        (void)both;
        // The loser of the race was abandoned; run a third repair to the end.
        EXPECT_TRUE(co_await ensure_connection(*core, after, deadline));
    };
    run(body());
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
    // One for the first connect, one for the reconnect and one shared by all three repairs. A
    // repair that opened its own connection would raise the count.
    EXPECT_EQ(server_->log().of_kind(ts::EventKind::ConnectionAccepted).size(), 3u);
}

TEST_F(TlsOverTcpClient, ConnectFailuresAreReported) {
    server_->add_fault(
        ts::ConnectionFault{.transport = ts::Transport::Tcp, .alpn = ts::AlpnFault::WrongAlpn});
    auto refused = connect();
    ASSERT_FALSE(refused);
    // Refused in the handshake or by the negotiated-session check.
    EXPECT_TRUE(refused.error().kind() == ClientErrorKind::Connection ||
                refused.error().kind() == ClientErrorKind::Io)
        << fmt_client_error(refused.error());

    server_->add_fault(ts::ConnectionFault{.transport = ts::Transport::Tcp,
                                           .handshake = ts::HandshakeFault::Stall});
    const auto start = std::chrono::steady_clock::now();
    // The connect timeout covers the handshake too: the TCP connection is made, but the server
    // never completes TLS.
    auto stalled = connect({.connect_timeout = 300ms});
    ASSERT_FALSE(stalled);
    EXPECT_EQ(fmt_client_error(stalled.error()), "operation timed out during handshake");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

    // Stopping the server has to be the last step, since nothing can connect afterwards. The
    // refusal comes from the socket, hence Io.
    server_->stop();
    auto closed = connect();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), ClientErrorKind::Io) << fmt_client_error(closed.error());
}

// Follows each option to the place where it takes effect: the namespace ID and name to the
// selected namespace, and the byte limit to the request budget.
TEST_F(TlsOverTcpClient, ConnectClientBuildsTheCoreAndKeyContextFromOptions) {
    ClientOptions options = client_options();
    options.namespace_id = 42;
    options.namespace_name = "sessions";
    options.max_in_flight_bytes = 1'000'000;
    auto client = connect_with(std::move(options));
    ASSERT_TRUE(client) << fmt_client_error(client.error());
    EXPECT_TRUE(requests().empty());  // connect sends nothing, not even NAMESPACE_OPEN

    ClientCore& core = *client->core;
    EXPECT_EQ(core.status().state(), ConnectionState::Connected);
    EXPECT_EQ(core.selected_namespace().namespace_id.load(), 42u);
    EXPECT_EQ(core.selected_namespace().configured_name, "sessions");
    EXPECT_EQ(core.request_budget()->limit(), 1'000'000u);
    // No client keys and no explicit profile: values go unprotected, charged to the
    // client's one budget.
    EXPECT_EQ(client->key_context->codec.profile(), ProtectionProfile::Unprotected);
    EXPECT_EQ(client->key_context->codec.attached_budget(), core.request_budget());

    // A single logged request shows that the core works as built and that the first ping brings no
    // hidden setup request with it.
    auto elapsed = run(ping(client->core));
    EXPECT_TRUE(elapsed) << fmt_client_error(elapsed.error());
    EXPECT_EQ(requests().size(), 1u);
}

// The place of each check shows in the accept count: a bad timeout is refused with no connection
// made, while missing keys are noticed only after one was accepted.
TEST_F(TlsOverTcpClient, ConnectClientChecksOptionsBeforeAndKeysAfterTheHandshake) {
    ClientOptions invalid = client_options();
    // An empty duration is zero, which is refused rather than taken to mean no limit.
    invalid.timeouts.connect = {};
    auto refused = connect_with(std::move(invalid));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), configuration_error("timeouts", "must be greater than zero"));
    EXPECT_TRUE(server_->log().of_kind(ts::EventKind::ConnectionAccepted).empty());

    ClientOptions keyless = client_options();
    keyless.value_protection.encryption_profile_explicit = true;  // Robust, but no keys
    auto rejected = connect_with(std::move(keyless));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(),
              configuration_error("encryption", "an encryption profile requires client_root_key"));
    // The server accepted the handshake, and the client kept nothing of the connection.
    EXPECT_EQ(server_->log().of_kind(ts::EventKind::ConnectionAccepted).size(), 1u);
    // The close reaches the server some time after the client returns, so the test waits up to 5 s
    // for it instead of reading the log once.
    EXPECT_TRUE(server_->log().wait_for(
        [](const ts::Event& event) { return event.kind == ts::EventKind::ConnectionClosed; }, 5s));
}

}  // namespace
}  // namespace quorvelin::core
