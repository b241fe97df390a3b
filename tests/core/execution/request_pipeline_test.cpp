/*
 * Runs requests through the pipeline against a scripted fake transport and checks when a failure
 * is retried, which error the caller gets and what state the connection is left in. Each test
 * fills the world with lane scripts, which the attempts use up in order, then runs one or more
 * requests to completion and inspects the world and the core. Frames sent, connections opened and
 * scripts left over show how many attempts took place. The last tests cover the ping validator and
 * the duration that ping returns.
 */
#include "quorvelin/core/execution/request_pipeline.hpp"

#include <gtest/gtest.h>

#include "core/client/fake_transport.hpp"
#include "core/core_test_support.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/request/request_builders.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::core {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeWorld;
using testing::LaneScript;
using testing::response_bytes;

using test::run;

const Bytes PONG{'P', 'O', 'N', 'G'};

LaneScript answer(std::uint8_t status, std::uint64_t id, Bytes payload = {}) {
    return LaneScript{.response = response_bytes(status, id, payload)};
}
LaneScript failing_send(ClientError error) {
    return LaneScript{.send_error = std::move(error)};
}
LaneScript failing_acquire(ClientError error) {
    return LaneScript{.acquire_error = std::move(error)};
}

// Accepts whatever reaches it, so a failure seen with this validator was decided by the pipeline
// before validation. The reservation is taken by value and ends with the call.
std::expected<void, ClientError> accept_any(protocol::ResponseFrame, RequestBudgetReservation) {
    return {};
}

RequestRecord get_request() {
    const Bytes id{'k'};
    return build_get_request(1, protocol::wire_item_id_from_bytes(id).value()).value();
}
// The size sets the length of the value, which lets a test build a frame larger than the request
// budget. A builder failure throws from value() and so fails the test at once.
RequestRecord set_request(std::size_t size = 1) {
    const Bytes id{'k'};
    return build_set_request(1, protocol::wire_item_id_from_bytes(id).value(), SetOptions{},
                             Bytes(size, 'v'))
        .value();
}

// The count includes the first attempt: 2 allows one retry, 1 allows none.
std::shared_ptr<ClientCore> core_with(FakeWorld& world, std::uint64_t attempts) {
    return testing::fake_core(world, ClientCoreSettings{.max_attempts = attempts});
}

const ClientError BROKEN = client_errors::Connection{"broken pipe"};

TEST(RequestPipeline, BreakingFailureIsRetriedOnANewConnectionWithTheSameBytes) {
    FakeWorld world;
    auto core = core_with(world, 2);
    // Both attempts belong to one request and keep ID 0, which is why the second script answers
    // with ID 0. An answer with another ID would be refused as a mismatch.
    world.scripts = {failing_send(BROKEN), answer(0x00, 0, PONG)};
    ASSERT_TRUE(run(ping(core)));
    ASSERT_EQ(world.sent.size(), 2u);
    EXPECT_EQ(world.sent[0], world.sent[1]);
    EXPECT_EQ(world.sent[0], (Bytes{0x01, 0x00}));
    // The bytes are equal but the connections must differ: a retry on the broken connection would
    // meet the same failure.
    EXPECT_NE(world.sent_on[0], world.sent_on[1]);
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
    EXPECT_EQ(world.released, 1u);
}

TEST(RequestPipeline, LastAttemptFailureIsReturnedAndTheNextRequestRepairsFirst) {
    FakeWorld world;
    auto core = core_with(world, 2);
    world.scripts = {failing_acquire(BROKEN), failing_acquire(BROKEN)};
    EXPECT_EQ(run(ping(core)).error(), BROKEN);
    EXPECT_EQ(core->status().state(), ConnectionState::Failed);
    // One connection for the first attempt and one replacement for the second. The final failure
    // opens nothing more; it leaves the state at Failed, and the next request does the repair.
    EXPECT_EQ(world.opened, 2u);

    // The failed ping used up ID 0, so this one carries ID 1, and its repair brings the number of
    // opened connections to 3.
    world.scripts = {answer(0x00, 1, PONG)};
    ASSERT_TRUE(run(ping(core)));
    EXPECT_EQ(world.opened, 3u);
    EXPECT_EQ(core->status().state(), ConnectionState::Connected);
}

TEST(RequestPipeline, FailuresThatAreNotRetried) {
    struct Case {
        const char* name;
        // A factory and not a finished record, because executing a request consumes it and each
        // row needs a fresh one.
        std::function<RequestRecord()> request;
        LaneScript script;
        ClientError expected;
        ConnectionState state_after;
    };
    const ClientError acquisition_timeout = client_errors::Timeout{Operation::StreamAcquisition};
    const ClientError write_timeout = client_errors::Timeout{Operation::RequestWrite};
    // The expected error has to name the exact frame length, so the same request is encoded here
    // to measure it. Its value of 2 MiB alone exceeds the budget of 1 << 20 bytes that the row
    // expects.
    const std::uint64_t big_frame =
        encode_operation_request(set_request(2 << 20), 0)->total_length();
    // The rows contrast what a mutation reports: a set that fails while acquiring a lane returns
    // the plain error, since nothing was sent, while a send timeout wraps it as an ambiguous
    // outcome. A status sent by the server is a definite answer, so it is not wrapped and the
    // connection stays usable.
    const Case cases[] = {
        {"acquisition timeout", get_request, failing_acquire(acquisition_timeout),
         acquisition_timeout, ConnectionState::Connected},
        {"server error", get_request, answer(0x83, 0, {'b', 'u', 's', 'y'}),
         client_errors::Server{protocol::ResponseStatus::Overloaded, "busy"},
         ConnectionState::Connected},
        {"not admitted", get_request, answer(0x82, 0),
         client_errors::UnexpectedResponse{Operation::Get, "unexpected status TooLarge"},
         ConnectionState::Connected},
        {"id mismatch", get_request, answer(0x00, 7),
         client_errors::UnexpectedResponse{Operation::Get,
                                           "response request ID 7 does not match request ID 0"},
         ConnectionState::Connected},
        {"set send timeout", [] { return set_request(); }, failing_send(write_timeout),
         ambiguous_outcome(Operation::Set, write_timeout), ConnectionState::Failed},
        {"set acquisition failure", [] { return set_request(); }, failing_acquire(BROKEN), BROKEN,
         ConnectionState::Failed},
        {"set refused by the budget", [] { return set_request(2 << 20); }, LaneScript{},
         ambiguous_outcome(Operation::Set, client_errors::ResourceLimit{big_frame, 1 << 20}),
         ConnectionState::Connected},
        {"set server error", [] { return set_request(); }, answer(0x87, 0),
         client_errors::Server{protocol::ResponseStatus::NoCapacity, ""},
         ConnectionState::Connected},
        {"sync receive failure", [] { return build_experimental_sync_request(1).value(); },
         LaneScript{.read_error = BROKEN}, ambiguous_outcome(Operation::ExperimentalSync, BROKEN),
         ConnectionState::Failed},
    };
    for (const Case& c : cases) {
        FakeWorld world;
        auto core = core_with(world, 3);
        // The second script is bait: three attempts are allowed, so a wrongly retried request
        // would take it and leave none. One script left over proves a single attempt.
        world.scripts = {c.script, answer(0x00, 0)};
        auto result = run(execute_request(core, c.request(), accept_any));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name << ": " << fmt_client_error(result.error());
        EXPECT_EQ(world.scripts.size(), 1u) << c.name << " was retried";
        EXPECT_EQ(core->status().state(), c.state_after) << c.name;
        // A failed request must give back its ID and its budget bytes; if either leaked, repeated
        // failures would eventually block new requests.
        EXPECT_EQ(core->requests().in_flight(), 0u) << c.name;
        EXPECT_EQ(core->request_budget()->reserved(), 0u) << c.name;
    }
}

TEST(RequestPipeline, FailedRepairBeforeARetryReplacesTheAttemptsError) {
    FakeWorld world;
    auto core = core_with(world, 2);
    world.scripts = {failing_send(BROKEN)};
    // Queued once the core exists, so it applies to the reconnect that follows the broken send.
    // The caller then sees the reconnect's error and not the broken pipe that led to it.
    world.open_results.push_back(ClientError(client_errors::Io{"connection refused"}));
    EXPECT_EQ(run(ping(core)).error(), ClientError(client_errors::Io{"connection refused"}));
    EXPECT_EQ(core->requests().in_flight(), 0u);
}

TEST(RequestPipeline, ClosedClientSendsNothing) {
    FakeWorld world;
    auto core = core_with(world, 2);
    core->status().close();
    EXPECT_EQ(run(ping(core)).error(), ClientError(client_errors::ClientClosed{}));
    EXPECT_TRUE(world.sent.empty());
    // A late state change, for instance from a connect that finishes after the close, must not
    // reopen the client.
    core->status().move_to(ConnectionState::Connected);  // Closed is terminal
    EXPECT_EQ(core->status().state(), ConnectionState::Closed);
}

// A request dropped mid-exchange before its deadline (a cancel) costs what its lane says:
// a lane that survives being given up (as a QUIC stream does) leaves the connection, written
// mutation or not, and the ID is freed either way.
TEST(RequestPipeline, AbandonedWrittenRequestFreesItsIdAndCostsOnlyItsLane) {
    for (const bool mutation : {true, false}) {
        FakeWorld world;
        auto core = core_with(world, 1);
        // The answer is due after 5 s and the timeout fires after 50 ms, so the request is dropped
        // while it waits for the response. The single sent frame checked below proves it had
        // already been written.
        world.scripts = {LaneScript{.response = response_bytes(mutation ? 0x02 : 0x00, 0, {}),
                                    .read_delay = 5s}};
        auto abandoned = run(runtime::with_timeout(
            50ms, execute_request(core, mutation ? set_request() : get_request(), accept_any)));
        EXPECT_FALSE(abandoned);
        EXPECT_EQ(world.sent.size(), 1u);
        EXPECT_EQ(core->status().state(), ConnectionState::Connected) << mutation;
        EXPECT_EQ(core->requests().in_flight(), 0u) << mutation;
    }
}

// The payload must match in length and case, so a longer, lower-case or empty one is refused. The
// status counts too: a correct payload with NotFound fails, and the message names the status
// instead of the payload.
TEST(Ping, ValidatorAcceptsOnlyExactlyPong) {
    const auto check = [](Bytes payload, protocol::ResponseStatus status) {
        return validate_ping_response(protocol::ResponseFrame{std::move(payload), 0, status},
                                      RequestBudgetReservation{});
    };
    using S = protocol::ResponseStatus;
    EXPECT_TRUE(check(PONG, S::Ok));
    const ClientError not_pong =
        client_errors::UnexpectedResponse{Operation::Ping, "payload is not PONG"};
    EXPECT_EQ(check({'P', 'O', 'N', 'G', '!'}, S::Ok).error(), not_pong);
    EXPECT_EQ(check({'p', 'o', 'n', 'g'}, S::Ok).error(), not_pong);
    EXPECT_EQ(check({}, S::Ok).error(), not_pong);
    EXPECT_EQ(fmt_client_error(check(PONG, S::NotFound).error()),
              "unexpected PING response: unexpected status NotFound");
}

TEST(Ping, ReturnsTheDurationOfTheWholeOperationIncludingRetries) {
    FakeWorld world;
    auto core = core_with(world, 2);
    // The first attempt fails while reading, after the ping was written, and is still retried; the
    // experimental sync in the table above reports an ambiguous outcome in that case. The retry
    // keeps ID 0 and answers after 30 ms, which sets the lower bound for the duration.
    world.scripts = {LaneScript{.read_error = BROKEN},
                     LaneScript{.response = response_bytes(0x00, 0, PONG), .read_delay = 30ms}};
    auto elapsed = run(ping(core));
    ASSERT_TRUE(elapsed);
    EXPECT_GE(*elapsed, 30ms);
}

}  // namespace
}  // namespace quorvelin::core
