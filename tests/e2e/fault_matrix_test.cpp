// Every scripted server fault against every operation, on every transport and runtime:
// the error a caller sees, whether the request was tried again, whether a mutation is
// reported ambiguous, that nothing outlives its deadline, that the client has given back
// every budget share and request ID afterwards, and that its next request gets through.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "e2e/client_test_support.hpp"
#include "e2e/idle_ends.hpp"
#include "e2e/transport_flavors.hpp"
#include "quorvelin/core/client/connection_management.hpp"
#include "quorvelin/core/execution/ping.hpp"
#include "quorvelin/core/item/delete.hpp"
#include "quorvelin/core/item/get.hpp"
#include "quorvelin/core/item/set.hpp"
#include "quorvelin/core/namespace/namespace_open.hpp"
#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/timer.hpp"
#include "quorvelin/testserver/response.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core {
namespace {

namespace ts = testserver;
using namespace e2e;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

enum class Fault {
    DelayPastDeadline,
    TruncatedHeader,
    TruncatedBody,
    WrongRequestId,
    UnknownStatus,
    PayloadOnEmptyStatus,
    ClosedBeforeReply,
    ClosedAfterApplied,
    StalledHandshake,
    ResetStream,
    RefusedStream,
    // Gone as a crashed server goes: no close_notify on TCP, an immediate close on QUIC.
    DroppedBeforeReply,
    DroppedMidReply,
    DroppedAfterReply,
};

// NamespaceOpen always asks to create, which makes it a mutation.
enum class FaultOp { Ping, Get, Set, Delete, NamespaceOpen };

std::string_view fault_name(Fault fault) {
    switch (fault) {
        case Fault::DelayPastDeadline:
            return "DelayPastDeadline";
        case Fault::TruncatedHeader:
            return "TruncatedHeader";
        case Fault::TruncatedBody:
            return "TruncatedBody";
        case Fault::WrongRequestId:
            return "WrongRequestId";
        case Fault::UnknownStatus:
            return "UnknownStatus";
        case Fault::PayloadOnEmptyStatus:
            return "PayloadOnEmptyStatus";
        case Fault::ClosedBeforeReply:
            return "ClosedBeforeReply";
        case Fault::ClosedAfterApplied:
            return "ClosedAfterApplied";
        case Fault::StalledHandshake:
            return "StalledHandshake";
        case Fault::ResetStream:
            return "ResetStream";
        case Fault::RefusedStream:
            return "RefusedStream";
        case Fault::DroppedBeforeReply:
            return "DroppedBeforeReply";
        case Fault::DroppedMidReply:
            return "DroppedMidReply";
        case Fault::DroppedAfterReply:
            return "DroppedAfterReply";
    }
    return "?";
}

struct OpInfo {
    FaultOp op;
    ts::Opcode opcode;
    std::string_view wire_name;
};

const OpInfo OPS[] = {
    {FaultOp::Ping, ts::Opcode::Ping, "PING"},
    {FaultOp::Get, ts::Opcode::Get, "GET"},
    {FaultOp::Set, ts::Opcode::Set, "SET"},
    {FaultOp::Delete, ts::Opcode::Delete, "DELETE"},
    {FaultOp::NamespaceOpen, ts::Opcode::NamespaceOpen, "NAMESPACE_OPEN"},
};

// What one cell must show. `text` is "ok" or the error's display, with {OP} standing for
// the operation's wire name and {QUIC} for the QUIC client's name; where the runtime may
// decide a race either way, the texts it may show are joined by '|'. `requests` counts the
// request frames the server read and `connections` the connections it accepted, the
// client's first one included: a retry shows as a second request on a second connection.
struct Expect {
    std::string text;
    std::size_t requests;
    std::size_t connections;
};

struct Cell {
    Fault fault;
    std::vector<FaultOp> ops;
    Expect tcp;
    std::optional<Expect> quic{};  // where QUIC differs from TLS over TCP
};

// A fault that TLS over TCP cannot have.
const Expect NOT_ON_TCP{};

const std::vector<FaultOp> RETRYABLE{FaultOp::Ping, FaultOp::Get};
const std::vector<FaultOp> ONE_ATTEMPT{FaultOp::Set, FaultOp::Delete, FaultOp::NamespaceOpen};

// A mutation whose request may have reached the server cannot tell what happened.
#define AMBIGUOUS "{OP} result is unknown after request transmission: "
#define QUIC_READ "{QUIC} QUIC stream read failed: "
#define WRONG_ID "unexpected {OP} response: response request ID 999999 does not match request ID 0"
#define UNKNOWN_STATUS "unknown status 0x42"
#define TCP_EOF "connection failed: early eof"
#define QUIC_CLOSED \
    QUIC_READ "connection closed by peer with application error code 0: test server closed"

constexpr std::uint64_t kWrongId = 999'999;
constexpr std::uint8_t kUnknownStatus = 0x42;

const Cell CELLS[] = {
    // TLS over TCP: the late reply would leave the stream out of step, so the connection
    // goes, and the retry finds no time left to reconnect in. QUIC keeps the connection,
    // which the server still acknowledges on: the request loses its stream alone. QUIC
    // races two timers to the same deadline: the read's own and the one over the whole
    // response.
    {Fault::DelayPastDeadline,
     RETRYABLE,
     {"operation timed out during connection retry", 1, 1},
     Expect{"operation timed out during response body read|"
            "operation timed out during stream read",
            1, 1}},
    {Fault::DelayPastDeadline,
     ONE_ATTEMPT,
     {AMBIGUOUS "operation timed out during response body read", 1, 1},
     Expect{AMBIGUOUS "operation timed out during response body read|" AMBIGUOUS
                      "operation timed out during stream read",
            1, 1}},
    {Fault::TruncatedHeader, RETRYABLE, {"ok", 2, 2}},
    {Fault::TruncatedHeader,
     ONE_ATTEMPT,
     {AMBIGUOUS TCP_EOF, 1, 1},
     Expect{AMBIGUOUS QUIC_READ "early eof", 1, 1}},
    {Fault::TruncatedBody, RETRYABLE, {"ok", 2, 2}},
    {Fault::TruncatedBody,
     ONE_ATTEMPT,
     {AMBIGUOUS TCP_EOF, 1, 1},
     Expect{AMBIGUOUS QUIC_READ "early eof", 1, 1}},
    {Fault::WrongRequestId, RETRYABLE, {WRONG_ID, 1, 1}},
    {Fault::WrongRequestId, ONE_ATTEMPT, {AMBIGUOUS WRONG_ID, 1, 1}},
    // TLS over TCP takes a header it cannot parse for a broken connection, QUIC for a
    // protocol error of that one response.
    {Fault::UnknownStatus,
     RETRYABLE,
     {"ok", 2, 2},
     Expect{"protocol failed: " UNKNOWN_STATUS, 1, 1}},
    {Fault::UnknownStatus,
     ONE_ATTEMPT,
     {AMBIGUOUS "connection failed: " UNKNOWN_STATUS, 1, 1},
     Expect{AMBIGUOUS "protocol failed: " UNKNOWN_STATUS, 1, 1}},
    {Fault::PayloadOnEmptyStatus,
     {FaultOp::Ping},
     {"unexpected PING response: payload is not PONG", 1, 1}},
    {Fault::PayloadOnEmptyStatus,
     {FaultOp::Get},
     {"unexpected GET response: NotFound response must have an empty payload", 1, 1}},
    {Fault::PayloadOnEmptyStatus,
     {FaultOp::Set},
     {AMBIGUOUS "unexpected SET response: SET success responses must have an empty payload", 1, 1}},
    {Fault::PayloadOnEmptyStatus,
     {FaultOp::Delete},
     {AMBIGUOUS "unexpected DELETE response: DELETE domain responses must have an empty payload", 1,
      1}},
    {Fault::PayloadOnEmptyStatus,
     {FaultOp::NamespaceOpen},
     {AMBIGUOUS "unexpected NAMESPACE_OPEN response: invalid namespace descriptor: frame length "
                "does not match header: expected 17 bytes, got 18",
      1, 1}},
    {Fault::ClosedBeforeReply, RETRYABLE, {"ok", 2, 2}},
    {Fault::ClosedBeforeReply,
     ONE_ATTEMPT,
     {AMBIGUOUS TCP_EOF, 1, 1},
     Expect{AMBIGUOUS QUIC_CLOSED, 1, 1}},
    {Fault::ClosedAfterApplied, RETRYABLE, {"ok", 2, 2}},
    {Fault::ClosedAfterApplied,
     ONE_ATTEMPT,
     {AMBIGUOUS TCP_EOF, 1, 1},
     Expect{AMBIGUOUS QUIC_CLOSED, 1, 1}},
    // The request must first replace a failed connection, and the new one never gets
    // through its handshake: the request stops waiting for it at its deadline (the connect
    // goes on with the connect timeout). Nothing was sent, so nothing is ambiguous.
    {Fault::StalledHandshake,
     {FaultOp::Ping, FaultOp::Get, FaultOp::Set, FaultOp::Delete, FaultOp::NamespaceOpen},
     {"operation timed out during connection retry", 0, 2}},
    // TLS over TCP resets the whole connection.
    {Fault::ResetStream, RETRYABLE, {"ok", 2, 2}},
    {Fault::ResetStream,
     ONE_ATTEMPT,
     {AMBIGUOUS "connection failed: Connection reset by peer", 1, 1},
     Expect{AMBIGUOUS QUIC_READ "stream reset by peer with code 7", 1, 1}},
    // QUIC only: TLS over TCP has no streams to refuse. The server never reads a refused
    // stream, so only the retry's request is logged; the refusal may reach the client while
    // it still writes.
    {Fault::RefusedStream, RETRYABLE, NOT_ON_TCP, Expect{"ok", 1, 2}},
    {Fault::RefusedStream, ONE_ATTEMPT, NOT_ON_TCP,
     Expect{AMBIGUOUS QUIC_READ
            "stream reset by peer with code 9|" AMBIGUOUS
            "{QUIC} QUIC stream write failed: stream stopped by peer with code 9",
            0, 1}},
    {Fault::DroppedBeforeReply, RETRYABLE, {"ok", 2, 2}},
    {Fault::DroppedBeforeReply,
     ONE_ATTEMPT,
     {AMBIGUOUS TCP_EOF, 1, 1},
     Expect{AMBIGUOUS QUIC_CLOSED, 1, 1}},
    {Fault::DroppedMidReply, RETRYABLE, {"ok", 2, 2}},
    {Fault::DroppedMidReply,
     ONE_ATTEMPT,
     {AMBIGUOUS TCP_EOF, 1, 1},
     Expect{AMBIGUOUS QUIC_CLOSED, 1, 1}},
    // The reply is whole; the next request finds the connection gone and replaces it.
    {Fault::DroppedAfterReply,
     {FaultOp::Ping, FaultOp::Get, FaultOp::Set, FaultOp::Delete, FaultOp::NamespaceOpen},
     {"ok", 1, 1}},
};

#undef AMBIGUOUS
#undef QUIC_READ
#undef WRONG_ID
#undef UNKNOWN_STATUS
#undef TCP_EOF
#undef QUIC_CLOSED

bool fault_runs_short(Fault fault) {
    return fault == Fault::DelayPastDeadline || fault == Fault::StalledHandshake;
}

std::string filled(std::string text, std::string_view op, std::string_view quic) {
    for (const auto& [mark, value] : {std::pair{std::string_view("{OP}"), op}, {"{QUIC}", quic}}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
            text.replace(at, mark.size(), value);
            at += value.size();
        }
    }
    return text;
}

template <class T>
std::expected<void, ClientError> outcome(std::expected<T, ClientError> result) {
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return {};
}

runtime::Task<std::expected<void, ClientError>> operate(std::shared_ptr<ClientCore> core,
                                                        FaultOp op) {
    const ItemId item = item_id_from_bytes(bytes_of("k")).value();
    switch (op) {
        case FaultOp::Ping:
            co_return outcome(co_await ping(core));
        case FaultOp::Get:
            co_return outcome(co_await get(core, 1, item));
        case FaultOp::Set:
            co_return outcome(
                co_await set(core, 1, item, BudgetedValue{bytes_of("v"), nullptr}, SetOptions{}));
        case FaultOp::Delete:
            co_return outcome(co_await delete_item(core, 1, item));
        case FaultOp::NamespaceOpen:
            co_return outcome(
                co_await namespace_open(core, bytes_of("fresh"), true, NamespacePolicy{}));
    }
    co_return std::unexpected(ClientError(client_errors::Protocol{"no such operation"}));
}

// What the server answers to `info`'s request in place of the right reply.
ts::RequestFault request_fault(Fault fault, const OpInfo& info) {
    ts::RequestFault scripted{.match = {.opcode = info.opcode}};
    switch (fault) {
        case Fault::DelayPastDeadline:
            scripted.delay_before_header = 10s;
            break;
        case Fault::TruncatedHeader:
            // Without a payload the cut falls inside the header.
            scripted.payload = Bytes{};
            scripted.cut = ts::Cut::FinishMidReply;
            break;
        case Fault::TruncatedBody:
            scripted.payload = bytes_of("a body cut short");
            scripted.cut = ts::Cut::FinishMidReply;
            break;
        case Fault::WrongRequestId:
            scripted.request_id = kWrongId;
            break;
        case Fault::UnknownStatus:
            scripted.status = kUnknownStatus;
            break;
        case Fault::PayloadOnEmptyStatus:
            // A byte beyond what the operation's outcome carries.
            switch (info.op) {
                case FaultOp::Ping:
                    scripted.payload = bytes_of("PONG!");
                    break;
                case FaultOp::Get:
                    scripted.status = 0x01;  // NotFound
                    scripted.payload = bytes_of("!");
                    break;
                case FaultOp::Set:
                    scripted.status = 0x02;  // Created
                    scripted.payload = bytes_of("!");
                    break;
                case FaultOp::Delete:
                    scripted.status = 0x04;  // Deleted
                    scripted.payload = bytes_of("!");
                    break;
                case FaultOp::NamespaceOpen:
                    scripted.status = 0x02;  // Created
                    scripted.payload = ts::encode_namespace_descriptor(2, 1, ts::WirePolicy{});
                    scripted.payload->push_back('!');
                    break;
            }
            break;
        case Fault::ClosedBeforeReply:
            scripted.cut = ts::Cut::CloseAfterRequest;
            scripted.apply_mutation = false;
            break;
        case Fault::ClosedAfterApplied:
            scripted.cut = ts::Cut::CloseAfterRequest;
            break;
        case Fault::ResetStream:
            scripted.cut = ts::Cut::ResetAfterRequest;
            scripted.reset_code = 7;
            break;
        case Fault::DroppedBeforeReply:
            scripted.cut = ts::Cut::DropAfterRequest;
            scripted.apply_mutation = false;
            break;
        case Fault::DroppedMidReply:
            scripted.payload = bytes_of("a body cut short");
            scripted.cut = ts::Cut::DropMidReply;
            break;
        case Fault::DroppedAfterReply:
            scripted.cut = ts::Cut::DropAfterReply;
            break;
        case Fault::StalledHandshake:
        case Fault::RefusedStream:
            break;
    }
    return scripted;
}

// One fault on one transport: a test of its own, so that the matrix spreads over the
// suite's parallel runs.
template <class FlavorT, Fault kFault>
struct FaultOn {
    using Flavor = FlavorT;
    static constexpr Fault fault = kFault;
};

#define FAULTS_ON(Flavor)                                                                      \
    FaultOn<Flavor, Fault::DelayPastDeadline>, FaultOn<Flavor, Fault::TruncatedHeader>,        \
        FaultOn<Flavor, Fault::TruncatedBody>, FaultOn<Flavor, Fault::WrongRequestId>,         \
        FaultOn<Flavor, Fault::UnknownStatus>, FaultOn<Flavor, Fault::PayloadOnEmptyStatus>,   \
        FaultOn<Flavor, Fault::ClosedBeforeReply>, FaultOn<Flavor, Fault::ClosedAfterApplied>, \
        FaultOn<Flavor, Fault::StalledHandshake>, FaultOn<Flavor, Fault::ResetStream>,         \
        FaultOn<Flavor, Fault::DroppedBeforeReply>, FaultOn<Flavor, Fault::DroppedMidReply>,   \
        FaultOn<Flavor, Fault::DroppedAfterReply>
using FaultCases = ::testing::Types<FAULTS_ON(TlsOverTcp), FAULTS_ON(Readiness),
                                    FAULTS_ON(Completion), FaultOn<Readiness, Fault::RefusedStream>,
                                    FaultOn<Completion, Fault::RefusedStream>>;
#undef FAULTS_ON

struct FaultCaseNames {
    template <class Case>
    static std::string GetName(int index) {
        return FlavorNames::GetName<typename Case::Flavor>(index) + "_" +
               std::string(fault_name(Case::fault));
    }
};

template <class Case>
class FaultMatrix : public TestServerCores<typename Case::Flavor> {
  protected:
    using Flavor = typename Case::Flavor;

    static std::string_view quic_name() {
        if constexpr (requires { Flavor::kBackend; }) {
            return fmt_transport_backend(Flavor::kBackend);
        } else {
            return "";
        }
    }

    void run_cell(Fault fault, const OpInfo& info, const Expect& expect) {
        SCOPED_TRACE(info.wire_name);
        // A fresh server for each cell: its log holds this cell alone.
        this->server_.reset();
        auto server = ts::TestServer::start();
        ASSERT_TRUE(server) << server.error();
        this->server_ = std::move(*server);
        this->server_->store().execute(
            {ts::Opcode::NamespaceOpen, 0,
             ts::requests::NamespaceOpen{bytes_of("items"), true, ts::WirePolicy{}}});

        if (fault == Fault::RefusedStream) {
            this->server_->add_fault(ts::ConnectionFault{.refuse_streams = true, .refuse_code = 9});
        }
        const std::chrono::nanoseconds timeout = fault_runs_short(fault) ? 400ms : 10s;
        auto core = this->connected({.request_timeout = timeout, .max_attempts = 2});
        ASSERT_TRUE(core);
        this->server_->add_fault(request_fault(fault, info));
        if (fault == Fault::StalledHandshake) {
            this->server_->add_fault(ts::ConnectionFault{.handshake = ts::HandshakeFault::Stall});
            mark_connection_failed(*core, *current_connection(*core).value());
        }

        const auto start = std::chrono::steady_clock::now();
        const auto result = this->run(operate(core, info.op));
        const auto elapsed = std::chrono::steady_clock::now() - start;

        const std::string expected = filled(expect.text, info.wire_name, quic_name());
        const std::string shown = result ? std::string("ok") : fmt_client_error(result.error());
        bool matched = false;
        for (const auto part : std::views::split(std::string_view(expected), '|')) {
            matched = matched || shown == std::string_view(part);
        }
        EXPECT_TRUE(matched) << shown << "\n  expected: " << expected;
        const bool ambiguous =
            !result && result.error().kind() == ClientErrorKind::AmbiguousOutcome;
        EXPECT_EQ(ambiguous, expected.find(" result is unknown ") != std::string::npos);
        EXPECT_LT(elapsed, timeout + 2s);
        // A peer that went away is noticed when it goes, not at the deadline.
        const bool dropped = fault == Fault::DroppedBeforeReply ||
                             fault == Fault::DroppedMidReply || fault == Fault::DroppedAfterReply;
        if (dropped) {
            EXPECT_LT(elapsed, timeout / 4);
        }
        EXPECT_EQ(this->requests().size(), expect.requests);
        EXPECT_EQ(this->server_->log().of_kind(ts::EventKind::ConnectionAccepted).size(),
                  expect.connections);
        // The client recovers: the next request gets through, on a new connection if the
        // fault broke the old one. (A short deadline leaves no room for that.)
        if (!fault_runs_short(fault)) {
            const auto next_start = std::chrono::steady_clock::now();
            const auto next = this->run(operate(core, FaultOp::Ping));
            EXPECT_TRUE(next) << fmt_client_error(next.error());
            if (dropped) {
                EXPECT_LT(std::chrono::steady_clock::now() - next_start, timeout / 4);
            }
        }
        EXPECT_EQ(core->request_budget()->reserved(), 0u);
        EXPECT_EQ(core->requests().in_flight(), 0u);
        this->cores_.clear();
    }
};

TYPED_TEST_SUITE(FaultMatrix, FaultCases, FaultCaseNames);

TYPED_TEST(FaultMatrix, AgainstEveryOperation) {
    constexpr bool kQuic = !std::is_same_v<typename TypeParam::Flavor, TlsOverTcp>;
    for (const Cell& cell : CELLS) {
        if (cell.fault != TypeParam::fault) {
            continue;
        }
        const Expect& expect = kQuic && cell.quic ? *cell.quic : cell.tcp;
        ASSERT_FALSE(expect.text.empty());
        for (const FaultOp op : cell.ops) {
            this->run_cell(cell.fault, OPS[static_cast<std::size_t>(op)], expect);
        }
    }
}

// Success only for a request the server read (`sent` times); a failure that is not
// ambiguous only for one it never saw.
void expect_answer_true_to_server(const std::expected<void, ClientError>& result,
                                  std::size_t sent) {
    if (result) {
        EXPECT_EQ(sent, 1u);
    } else if (result.error().kind() == ClientErrorKind::AmbiguousOutcome) {
        EXPECT_LE(sent, 1u);
    } else {
        EXPECT_EQ(sent, 0u) << fmt_client_error(result.error());
    }
}

template <class Flavor>
class EndedWhileIdle : public TestServerCores<Flavor> {};

TYPED_TEST_SUITE(EndedWhileIdle, AllFlavors, FlavorNames);

// The namespace open stands for a client's first item request, which opens its namespace.
TYPED_TEST(EndedWhileIdle, TheNextRequestIsSentOnceAndAnswered) {
    constexpr bool kQuic = !std::is_same_v<TypeParam, TlsOverTcp>;
    ts::TestServer& server = *this->server_;
    for (const IdleEnd& end : IDLE_ENDS) {
        const std::optional<ts::Cut> cut = kQuic ? end.quic : end.tcp;
        if (!cut) {
            continue;
        }
        SCOPED_TRACE(end.name);
        auto core = this->connected({.request_timeout = 10s, .max_attempts = 2});
        ASSERT_TRUE(core);
        for (const FaultOp op : {FaultOp::NamespaceOpen, FaultOp::Set, FaultOp::Delete}) {
            const OpInfo& info = OPS[static_cast<std::size_t>(op)];
            SCOPED_TRACE(info.wire_name);
            const std::size_t read = requests_read(server);
            server.add_fault(end_after_ping(*cut));
            const auto pinged = this->run(ping(core));
            ASSERT_TRUE(pinged) << fmt_client_error(pinged.error());
            ASSERT_TRUE(await_end(server, read, ts::Opcode::Ping, end));

            const std::size_t before = requests_seen(server, info.opcode);
            const auto result = this->run(operate(core, op));
            const std::size_t sent = requests_seen(server, info.opcode) - before;
            if (end.pause > 0ms) {
                EXPECT_TRUE(result) << fmt_client_error(result.error());
            }
            expect_answer_true_to_server(result, sent);
        }
    }
}

// A request that waited for the stream behind another exchange: on TLS over TCP only one
// exchange reads the stream at a time, so the look before the request could not tell that
// the server ended the connection right behind that exchange's reply.
class QueuedBehindAnEnd : public TestServerCores<TlsOverTcp> {};

runtime::Task<void> operate_into(std::shared_ptr<ClientCore> core, FaultOp op,
                                 std::expected<void, ClientError>* result, runtime::Notify* done) {
    *result = co_await operate(std::move(core), op);
    done->notify_one();
}

// The PING takes the stream first, the SET queues behind it.
runtime::Task<void> set_behind_ping(std::shared_ptr<ClientCore> core,
                                    std::expected<void, ClientError>* pinged,
                                    std::expected<void, ClientError>* set) {
    runtime::Notify ping_done;
    runtime::current_scheduler().spawn(operate_into(core, FaultOp::Ping, pinged, &ping_done));
    co_await runtime::yield_now();
    *set = co_await operate(core, FaultOp::Set);
    co_await ping_done.notified();
}

TEST_F(QueuedBehindAnEnd, TheRequestIsNotWrittenIntoTheEndedConnection) {
    ts::TestServer& server = *this->server_;
    auto core = this->connected({.request_timeout = 10s, .max_attempts = 2});
    ASSERT_TRUE(core);
    ASSERT_TRUE(this->run(operate(core, FaultOp::NamespaceOpen)));  // namespace 1
    // The SET gets one attempt: found in time, the end fails it with nothing sent. The end
    // follows the reply at once but can still come in after the SET's look, so only some
    // trials need to find it; none may answer wrongly.
    constexpr int kTrials = 5;
    int found = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        server.add_fault({.match = {.opcode = ts::Opcode::Ping},
                          .delay_before_header = 20ms,
                          .cut = ts::Cut::DropAfterReply});
        const std::size_t before = requests_seen(server, ts::Opcode::Set);
        std::expected<void, ClientError> pinged = std::unexpected(client_errors::ClientClosed{});
        std::expected<void, ClientError> set = std::unexpected(client_errors::ClientClosed{});
        this->run(set_behind_ping(core, &pinged, &set));
        const std::size_t sent = requests_seen(server, ts::Opcode::Set) - before;
        EXPECT_TRUE(pinged) << fmt_client_error(pinged.error());
        expect_answer_true_to_server(set, sent);
        found += !set && set.error().kind() == ClientErrorKind::Connection ? 1 : 0;
    }
    EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace quorvelin::core
