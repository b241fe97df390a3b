// A synchronous call on an idle client runs on its caller's thread, on the runtime the worker
// lent out, over both transports. Each row starts such a call, held by the server, and does
// something else to the client meanwhile: the row's answers, and what the server saw, are
// those of the same steps with every call handed to the worker. A TLS over TCP client has no
// worker thread until a job is queued, so the rows also check when one is started; a QUIC
// client has one from its connect on, asleep until its connection's next timer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <format>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/async_test_support.hpp"
#include "native/native_test_support.hpp"
#include "native/process_threads.hpp"
#include "quorvelin/core/transport/quic/quic_engine.hpp"
#include "quorvelin/native/client/client_worker.hpp"
#include "quorvelin/native/client/runtime_turn.hpp"
#include "quorvelin/runtime/named_thread.hpp"
#include "runtime/forked_child.hpp"

namespace quorvelin::native::test {
// Named, not anonymous: the tests of a directory are built as one unit.
namespace inline_calls {

namespace ts = testserver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the server holds the call a row runs beside: far beyond a loaded machine's
// scheduling, far below the patience of the calls that wait behind it.
constexpr auto kHeld = 1500ms;
constexpr std::uint64_t kPatienceMs = 30'000;

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

Record execute_raw(QuorvelinNativeClient* client, std::uint32_t operation, std::string_view id,
                   std::string_view value = {}) {
    const auto key = bytes(id);
    const auto data = bytes(value);
    return take_record(quorvelin_client_execute_raw(client, operation, key.data(), key.size(),
                                                    data.data(), data.size(), 0, 0, 0));
}

std::size_t workers_running() {
    const std::string shown = runtime::NamedThread::fit_name(CLIENT_WORKER_THREAD_NAME);
    std::size_t count = 0;
    for (const ProcessThread& thread : process_threads())
        count += thread.name == shown ? 1 : 0;
    return count;
}

RequestPtr set_async(QuorvelinNativeClient* client, std::string_view id, std::string_view value) {
    const auto key = bytes(id);
    const auto data = bytes(value);
    return RequestPtr(quorvelin_client_execute_raw_async(client, QUORVELIN_OPERATION_SET,
                                                         key.data(), key.size(), data.data(),
                                                         data.size(), 0, 0, 0));
}

// A caller is on the lent runtime: the turn is out and someone holds it.
bool runs_inline(NativeClient& client) {
    RuntimeTurn& turn = *client.runtime_turn;
    if (!turn.lent())
        return false;
    if (turn.mutex().try_lock()) {
        turn.mutex().unlock();
        return false;
    }
    return true;
}

// QUIC on OpenSSL's engine hands every call to its worker.
bool quic_lends_runtime() {
    return core::quic_engine_from_environment() == core::QuicEngineKind::Ngtcp2;
}

class InlineCalls : public NativeTransportTest {
  protected:
    void SetUp() override {
        if (quic() && !quic_lends_runtime())
            GTEST_SKIP() << "OpenSSL's QUIC engine keeps the hand-off";
        NativeTransportTest::SetUp();
    }

    bool quic() const { return GetParam() != NativeTransport::TlsOverTcp; }
    // The workers a connect starts: a QUIC client's drives its connection's timers.
    std::size_t started_by_connect() const { return quic() ? 1 : 0; }

    // A client whose key "held" has a value, and whose worker is idle again after the SET.
    Client stored_client(std::uint64_t request_timeout_ms = kPatienceMs) {
        ConnectSettings settings = this->settings();
        settings.request_timeout_ms = request_timeout_ms;
        Client client = connect(settings, GetParam());
        EXPECT_NE(client, nullptr);
        if (client == nullptr)
            return client;
        EXPECT_NE(client->runtime_turn, nullptr);
        EXPECT_EQ(execute_raw(client.get(), QUORVELIN_OPERATION_SET, "held", "v"), kCreatedRecord);
        // Past the acknowledgement the SET's reply is owed, which a QUIC client's worker
        // sends on its own turn of the runtime: the row's call then finds the runtime free.
        if (quic())
            std::this_thread::sleep_for(2 * RuntimeTurn::kTimerSlack);
        return client;
    }

    // Starts `operation` on another thread with the server holding its reply, and returns
    // once the server has it and the caller is seen on the lent runtime.
    std::future<Record> start_held(QuorvelinNativeClient* client, std::uint32_t operation,
                                   ts::Opcode opcode, std::string_view id,
                                   std::string_view value = {}) {
        server_->add_fault(
            ts::RequestFault{.match = {.opcode = opcode}, .delay_before_header = kHeld});
        const std::size_t before = requests().size();
        auto answer =
            std::async(std::launch::async, [=, id = std::string(id), value = std::string(value)] {
                return execute_raw(client, operation, id, value);
            });
        const auto give_up = Clock::now() + 10s;
        while (requests().size() == before && Clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        EXPECT_GT(requests().size(), before) << "the held call never reached the server";
        EXPECT_TRUE(runs_inline(*client)) << "the held call was handed to the worker";
        return answer;
    }

    std::vector<ts::Event> requests() const {
        return server_->log().of_kind(ts::EventKind::Request);
    }

    // The item requests the server saw, in order (the namespace open before the first is
    // the client's own).
    std::vector<ts::Opcode> opcodes() const {
        std::vector<ts::Opcode> seen;
        for (const ts::Event& event : requests()) {
            if (event.opcode != ts::Opcode::NamespaceOpen)
                seen.push_back(event.opcode.value_or(ts::Opcode{}));
        }
        return seen;
    }
};

const Record kHeldValue{QUORVELIN_RESULT_STATUS_OK, QUORVELIN_RESULT_KIND_VALUE, 0, "v"};
const Record kPong{QUORVELIN_RESULT_STATUS_OK, QUORVELIN_RESULT_KIND_DONE, 0, ""};
const Record kAbsentRecord{QUORVELIN_RESULT_STATUS_NOT_FOUND, QUORVELIN_RESULT_KIND_NOT_FOUND, 0,
                           ""};

TEST_P(InlineCalls, ACallBesideAnInlineOneGetsItsOwnAnswerAndTheServerSeesBothInOrder) {
    Client client = stored_client();
    ASSERT_NE(client, nullptr);
    auto held = start_held(client.get(), QUORVELIN_OPERATION_GET, ts::Opcode::Get, "held");
    // Queued: the worker takes it once the inline call gives the runtime back.
    const Record second = execute_raw(client.get(), QUORVELIN_OPERATION_PING, "");
    EXPECT_EQ(held.get(), kHeldValue);
    EXPECT_EQ(second, kPong);
    EXPECT_EQ(opcodes(), (std::vector{ts::Opcode::Set, ts::Opcode::Get, ts::Opcode::Ping}));
    // The worker has let the runtime go again.
    EXPECT_EQ(execute_raw(client.get(), QUORVELIN_OPERATION_GET, "held"), kHeldValue);
}

TEST_P(InlineCalls, AFreeDuringAnInlineCallWaitsForItsAnswer) {
    Client client = stored_client();
    ASSERT_NE(client, nullptr);
    const std::size_t workers = workers_running();
    auto held = start_held(client.get(), QUORVELIN_OPERATION_GET, ts::Opcode::Get, "held");
    std::atomic<bool> freed{false};
    std::thread free([&freed, released = client.release()] {
        quorvelin_client_free(released);
        freed = true;
    });
    const Record answer = held.get();
    free.join();
    EXPECT_EQ(answer, kHeldValue);
    EXPECT_TRUE(freed.load());
    EXPECT_EQ(workers_running(), workers - started_by_connect())
        << "the free started a worker to stop it, or left the connect's running";
    EXPECT_EQ(opcodes(), (std::vector{ts::Opcode::Set, ts::Opcode::Get}));
    EXPECT_TRUE(server_->log().wait_for(
        [](const ts::Event& e) { return e.kind == ts::EventKind::ConnectionClosed; }, 5000ms))
        << "the free left the connection open";
}

TEST_P(InlineCalls, AnAsynchronousRequestCanceledBesideAnInlineCallIsNeverSent) {
    Client client = stored_client();
    ASSERT_NE(client, nullptr);
    auto held = start_held(client.get(), QUORVELIN_OPERATION_GET, ts::Opcode::Get, "held");
    const auto id = bytes("canceled");
    const auto value = bytes("w");
    RequestPtr request(quorvelin_client_execute_raw_async(client.get(), QUORVELIN_OPERATION_SET,
                                                          id.data(), id.size(), value.data(),
                                                          value.size(), 0, 0, 0));
    EXPECT_EQ(quorvelin_client_request_cancel(request.get()), QUORVELIN_REQUEST_STATE_CANCELED);
    EXPECT_EQ(take_record(quorvelin_client_request_wait(request.get(), kPatienceMs)), kCanceled);
    EXPECT_EQ(held.get(), kHeldValue);
    EXPECT_EQ(execute_raw(client.get(), QUORVELIN_OPERATION_GET, "canceled"), kAbsentRecord);
    EXPECT_EQ(opcodes(), (std::vector{ts::Opcode::Set, ts::Opcode::Get, ts::Opcode::Get}));
}

TEST_P(InlineCalls, AChildForkedDuringAnInlineCallIsRefusedAndTheParentsCallGoesOn) {
    if (!quorvelin::test::kForkChecked)
        GTEST_SKIP() << "fork is not checked under ThreadSanitizer";
    Client client = stored_client();
    ASSERT_NE(client, nullptr);
    auto held = start_held(client.get(), QUORVELIN_OPERATION_GET, ts::Opcode::Get, "held");
    const Record closed{QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                        QUORVELIN_ERROR_CATEGORY_CLOSED,
                        std::format("client was created in another process (pid {}); a forked "
                                    "child must connect its own client",
                                    ::getpid())};
    // The child inherits the turn as the parent's caller holds it: its calls must not
    // touch it, and its free must not wait for it.
    const std::string report = quorvelin::test::in_forked_child([&]() -> std::string {
        QuorvelinNativeClient* const inherited = client.get();
        std::string wrong;
        const auto start = Clock::now();
        for (const std::uint32_t operation : {QUORVELIN_OPERATION_GET, QUORVELIN_OPERATION_PING}) {
            const Record got = execute_raw(inherited, operation, "held");
            if (got != closed)
                wrong += std::format("operation {}: \"{}\"; ", operation, got.text);
        }
        quorvelin_client_free(inherited);
        if (Clock::now() - start > 5s)
            wrong += "the child's calls waited; ";
        return wrong;
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(held.get(), kHeldValue);
    EXPECT_EQ(opcodes(), (std::vector{ts::Opcode::Set, ts::Opcode::Get}));
    EXPECT_EQ(execute_raw(client.get(), QUORVELIN_OPERATION_PING, ""), kPong);
}

TEST_P(InlineCalls, AMutationCutInlineAtItsDeadlineMayHaveLeft) {
    Client client = stored_client(300);
    ASSERT_NE(client, nullptr);
    const auto start = Clock::now();
    auto held = start_held(client.get(), QUORVELIN_OPERATION_SET, ts::Opcode::Set, "cut", "x");
    EXPECT_EQ(
        held.get(),
        (Record{QUORVELIN_RESULT_STATUS_OUTCOME_UNKNOWN, QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN,
                QUORVELIN_ERROR_CATEGORY_AMBIGUOUS_OUTCOME,
                "SET result is unknown after request transmission: operation timed out "
                "during SET"}));
    // Answered at its deadline, not when the server let go of it.
    EXPECT_LT(Clock::now() - start, kHeld);
    EXPECT_EQ(opcodes(), (std::vector{ts::Opcode::Set, ts::Opcode::Set}));
}

// The lent runtime keeps the frames of an inline call, its root's too, for the next one: the
// frames a deadline tore down mid-exchange serve the calls after it, which are answered.
TEST_P(InlineCalls, CallsAfterOneCutInlineAtItsDeadlineReuseItsFramesAndAreAnswered) {
    Client client = stored_client(700);
    ASSERT_NE(client, nullptr);
    auto held = start_held(client.get(), QUORVELIN_OPERATION_GET, ts::Opcode::Get, "held");
    EXPECT_EQ(held.get().category, QUORVELIN_ERROR_CATEGORY_TIMEOUT);
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(execute_raw(client.get(), QUORVELIN_OPERATION_GET, "held"), kHeldValue);
        EXPECT_EQ(execute_raw(client.get(), QUORVELIN_OPERATION_GET, "absent"), kAbsentRecord);
    }
    std::vector<ts::Opcode> sent(1 + 2 * 3, ts::Opcode::Get);
    sent.insert(sent.begin(), ts::Opcode::Set);
    EXPECT_EQ(opcodes(), sent);
}

TEST_P(InlineCalls, TheFirstAsynchronousRequestBesideAnInlineCallStartsOneWorker) {
    const std::size_t before = workers_running();
    Client client = stored_client();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(workers_running(), before + started_by_connect())
        << "an idle TLS client has a worker, or a QUIC one none";
    auto held = start_held(client.get(), QUORVELIN_OPERATION_GET, ts::Opcode::Get, "held");
    // Submitted from several threads at once: one worker runs them all, after the inline call.
    std::vector<std::future<Record>> answers;
    for (const char* id : {"first", "second", "third"}) {
        answers.push_back(std::async(std::launch::async, [&client, id] {
            RequestPtr request = set_async(client.get(), id, "w");
            return take_record(quorvelin_client_request_wait(request.get(), kPatienceMs));
        }));
    }
    for (auto& answer : answers)
        EXPECT_EQ(answer.get(), kCreatedRecord);
    EXPECT_EQ(held.get(), kHeldValue);
    EXPECT_EQ(workers_running(), before + 1);
    const auto seen = opcodes();
    ASSERT_EQ(seen.size(), 5U);
    EXPECT_EQ(seen[1], ts::Opcode::Get) << "a queued request went before the inline call";
    // Idle again, the worker lends the runtime out.
    const auto give_up = Clock::now() + 2s;
    while (!client->runtime_turn->lent() && Clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(client->runtime_turn->lent()) << "the worker kept the runtime once idle";
    EXPECT_EQ(execute_raw(client.get(), QUORVELIN_OPERATION_GET, "second"),
              (Record{QUORVELIN_RESULT_STATUS_OK, QUORVELIN_RESULT_KIND_VALUE, 0, "w"}));
    client.reset();
    EXPECT_EQ(workers_running(), before);
}

TEST_P(InlineCalls, AChildForkedBeforeAnyWorkerStartsNoneAndTheParentsFirstJobDoes) {
    if (!quorvelin::test::kForkChecked)
        GTEST_SKIP() << "fork is not checked under ThreadSanitizer";
    if (quic())
        GTEST_SKIP() << "a QUIC client has its worker from the connect on";
    const std::size_t before = workers_running();
    Client client = stored_client();
    ASSERT_NE(client, nullptr);
    const std::string report = quorvelin::test::in_forked_child([&]() -> std::string {
        std::string wrong;
        RequestPtr request = set_async(client.get(), "child", "c");
        const Record got = take_record(quorvelin_client_request_wait(request.get(), 0));
        if (got.category != QUORVELIN_ERROR_CATEGORY_CLOSED)
            wrong += std::format("the child's request read \"{}\"; ", got.text);
        if (workers_running() != 0)
            wrong += "the child started a worker; ";
        quorvelin_client_free(client.get());
        return wrong;
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(workers_running(), before);
    RequestPtr request = set_async(client.get(), "parent", "p");
    EXPECT_EQ(take_record(quorvelin_client_request_wait(request.get(), kPatienceMs)),
              kCreatedRecord);
    EXPECT_EQ(workers_running(), before + 1);
    EXPECT_EQ(opcodes(), (std::vector{ts::Opcode::Set, ts::Opcode::Set}));
}

TEST_P(InlineCalls, AClientThatNeverQueuedAJobClosesItsConnectionWithoutAWorker) {
    const std::size_t before = workers_running();
    Client client = stored_client();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(execute_raw(client.get(), QUORVELIN_OPERATION_GET, "held"), kHeldValue);
    EXPECT_EQ(workers_running(), before + started_by_connect());
    const auto start = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(workers_running(), before);
    EXPECT_TRUE(server_->log().wait_for(
        [](const ts::Event& e) { return e.kind == ts::EventKind::ConnectionClosed; }, 5000ms))
        << "the free left the connection open";
}

INSTANTIATE_TEST_SUITE_P(Transports, InlineCalls, kNativeTransports, NativeTransportName{});

// Nobody drives an idle QUIC client's runtime but its worker, at the connection's timers:
// the keep-alive still goes at half the idle timeout the server announced, so a call long
// after is answered inline on the same connection, the server never having ended it.
class InlineKeepAlive : public NativeServerTest {
  protected:
    static constexpr auto kIdleTimeout = 600ms;
    testserver::ServerOptions server_options() const override {
        testserver::ServerOptions options;
        options.idle_timeout = kIdleTimeout;
        return options;
    }
};

TEST_F(InlineKeepAlive, AnIdleQuicClientKeepsItsConnectionPastTheIdleTimeout) {
    if (!quic_lends_runtime())
        GTEST_SKIP() << "OpenSSL's QUIC engine keeps the hand-off";
    Client client = connect(NativeTransport::Quic);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(client->runtime_turn, nullptr);
    EXPECT_EQ(execute_raw(client.get(), QUORVELIN_OPERATION_SET, "kept", "v"), kCreatedRecord);
    std::this_thread::sleep_for(4 * kIdleTimeout);
    EXPECT_TRUE(client->runtime_turn->lent()) << "the worker kept the runtime while idle";
    EXPECT_EQ(execute_raw(client.get(), QUORVELIN_OPERATION_GET, "kept"), kHeldValue);
    const std::vector<ts::Event> seen = server_->log().of_kind(ts::EventKind::Request);
    ASSERT_GE(seen.size(), 2U);
    EXPECT_EQ(seen.front().connection, seen.back().connection) << "the connection idled out";
    EXPECT_EQ(server_->log().of_kind(ts::EventKind::ConnectionClosed).size(), 0U);
}

}  // namespace inline_calls
}  // namespace quorvelin::native::test
