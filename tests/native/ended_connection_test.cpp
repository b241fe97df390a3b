// A connection the server ended while the client sat idle, through the C interface on both
// worker transports: the next SET, DELETE and first item request (which opens the client's
// namespace) each go out once, on a new connection, and get a definite answer. Where the end
// races the request, the client reports success only for what the server applied. A QUIC
// stream the server cut while idle is left for a new one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/idle_ends.hpp"
#include "native/native_test_support.hpp"

namespace quorvelin::native::test {
namespace {

namespace ts = testserver;
using core::e2e::IDLE_ENDS;
using Bytes = std::vector<std::uint8_t>;

// The CBOR text "k".
const Bytes kIdleKey{0x61, 'k'};
const Bytes kIdleValue{0x01};

struct IdleStep {
    std::string_view name;
    std::uint32_t operation;
    Triple answer;
    std::initializer_list<ts::Opcode> sent;  // each read by the server exactly once
};

const IdleStep IDLE_STEPS[] = {
    {"first item request",
     QUORVELIN_OPERATION_SET,
     kCreated,
     {ts::Opcode::NamespaceOpen, ts::Opcode::Set}},
    {"SET", QUORVELIN_OPERATION_SET, kReplaced, {ts::Opcode::Set}},
    {"DELETE", QUORVELIN_OPERATION_DELETE, kDeleted, {ts::Opcode::Delete}},
};

class EndedWhileIdle : public NativeTransportTest {};

Result ping(QuorvelinNativeClient* client) {
    return Result(quorvelin_client_execute(client, QUORVELIN_OPERATION_PING, nullptr, 0, nullptr, 0,
                                           0, 0, 0));
}

struct StepRun {
    Result result;
    std::vector<std::size_t> sent;  // of each request of the step, read by the server
};

StepRun run_step(ts::TestServer& server, QuorvelinNativeClient* client, const IdleStep& step) {
    std::vector<std::size_t> before;
    for (const ts::Opcode opcode : step.sent) {
        before.push_back(core::e2e::requests_seen(server, opcode));
    }
    const Bytes value = step.operation == QUORVELIN_OPERATION_SET ? kIdleValue : Bytes{};
    StepRun run{
        Result(quorvelin_client_execute(client, step.operation, kIdleKey.data(), kIdleKey.size(),
                                        value.data(), value.size(), 0, 0, 0)),
        {}};
    std::size_t at = 0;
    for (const ts::Opcode opcode : step.sent) {
        run.sent.push_back(core::e2e::requests_seen(server, opcode) - before[at++]);
    }
    return run;
}

TEST_P(EndedWhileIdle, TheNextRequestIsSentOnceAndAnswered) {
    const bool quic = GetParam() == NativeTransport::Quic;
    ts::TestServer& server = *server_;
    for (const core::e2e::IdleEnd& end : IDLE_ENDS) {
        const std::optional<ts::Cut> cut = quic ? end.quic : end.tcp;
        if (!cut) {
            continue;
        }
        SCOPED_TRACE(end.name);
        Client client = connected();
        ASSERT_NE(client, nullptr);
        for (const IdleStep& step : IDLE_STEPS) {
            SCOPED_TRACE(step.name);
            const std::size_t read = core::e2e::requests_read(server);
            server.add_fault(core::e2e::end_after_ping(*cut));
            const Result pinged = ping(client.get());
            ASSERT_EQ(triple_of(pinged), kDone) << data_text(pinged.get());
            ASSERT_TRUE(core::e2e::await_end(server, read, ts::Opcode::Ping, end));

            const StepRun run = run_step(server, client.get(), step);
            const Result& result = run.result;
            const std::uint32_t kind = result->kind;
            if (end.pause.count() > 0) {
                EXPECT_EQ(triple_of(result), step.answer) << data_text(result.get());
            }
            // An answer only for requests the server read (a race may leave the item
            // otherwise than the steps expect); a failure that is not ambiguous only when it
            // never saw the item request.
            const ts::Opcode item_request = *(step.sent.end() - 1);
            std::size_t at = 0;
            for (const ts::Opcode opcode : step.sent) {
                const std::size_t sent = run.sent[at++];
                if (kind != QUORVELIN_RESULT_KIND_ERROR &&
                    kind != QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN) {
                    EXPECT_EQ(sent, 1u);
                } else if (kind == QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN) {
                    EXPECT_LE(sent, 1u);
                } else if (opcode == item_request) {
                    EXPECT_EQ(sent, 0u) << data_text(result.get());
                }
            }
        }
    }
}

// A PING is answered, and a while later the server closes the connection or cuts the PING's
// stream: each next request goes out once and is answered, after a cut QUIC stream on a new
// stream of the same connection.
TEST_P(EndedWhileIdle, AnEndAWhileAfterTheReplyIsMetBeforeTheNextRequest) {
    const bool quic = GetParam() == NativeTransport::Quic;
    ts::TestServer& server = *server_;
    for (const core::e2e::LateEnd& end : core::e2e::LATE_ENDS) {
        SCOPED_TRACE(end.name);
        Client client = connected();
        ASSERT_NE(client, nullptr);
        for (const IdleStep& step : IDLE_STEPS) {
            SCOPED_TRACE(step.name);
            const std::size_t read = core::e2e::requests_read(server);
            server.add_fault(core::e2e::late_end_after(ts::Opcode::Ping, end));
            const Result pinged = ping(client.get());
            ASSERT_EQ(triple_of(pinged), kDone) << data_text(pinged.get());
            const std::uint64_t pinged_on =
                server.log().of_kind(ts::EventKind::Request).back().connection;
            ASSERT_TRUE(core::e2e::await_late_end(server, read, ts::Opcode::Ping, end));

            const StepRun run = run_step(server, client.get(), step);
            EXPECT_EQ(triple_of(run.result), step.answer) << data_text(run.result.get());
            EXPECT_EQ(run.sent, std::vector<std::size_t>(step.sent.size(), 1u));
            if (quic && end.cut != ts::Cut::CloseAfterReply) {
                EXPECT_EQ(server.log().of_kind(ts::EventKind::Request).back().connection,
                          pinged_on);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, EndedWhileIdle, kNativeTransports, NativeTransportName{});

// The idle table through the C interface: a SET after a pause shorter than the server's idle
// timeout, just past it and well past it succeeds at once.
class IdleTimeoutTable : public NativeTransportTest {
  protected:
    testserver::ServerOptions server_options() const override {
        testserver::ServerOptions options;
        options.idle_timeout = core::e2e::IDLE_TIMEOUT;
        return options;
    }
};

TEST_P(IdleTimeoutTable, AWriteAfterThePauseIsDefiniteAndPrompt) {
    for (const core::e2e::IdlePause& idle : core::e2e::IDLE_PAUSES) {
        SCOPED_TRACE(idle.name);
        Client client = connected();
        ASSERT_NE(client, nullptr);
        const Result first = Result(quorvelin_client_execute(
            client.get(), QUORVELIN_OPERATION_SET, kIdleKey.data(), kIdleKey.size(),
            kIdleValue.data(), kIdleValue.size(), 0, 0, 0));
        ASSERT_NE(first->kind, QUORVELIN_RESULT_KIND_ERROR) << data_text(first.get());
        std::this_thread::sleep_for(idle.pause);

        const auto start = std::chrono::steady_clock::now();
        const Result after = Result(quorvelin_client_execute(
            client.get(), QUORVELIN_OPERATION_SET, kIdleKey.data(), kIdleKey.size(),
            kIdleValue.data(), kIdleValue.size(), 0, 0, 0));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(triple_of(after), kReplaced) << data_text(after.get());
        EXPECT_LT(elapsed, core::e2e::DEFINITE_WITHIN);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, IdleTimeoutTable, kNativeTransports, NativeTransportName{});

}  // namespace
}  // namespace quorvelin::native::test
