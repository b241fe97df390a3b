// A request the worker cuts at its deadline, through the C interface, ends as one its own
// deadline ends: a TLS over TCP connection is retired and its replacement waits out the
// back-off, a QUIC connection that heard nothing is replaced, and a QUIC request's stream is
// reset with code 1. Each load prints the connections it opened. A worker held past the
// deadline does not hold its synchronous caller: the caller answers for itself.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <print>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native/async_test_support.hpp"
#include "native/native_test_support.hpp"
#include "native/process_threads.hpp"
#include "quorvelin/native/client/client_worker.hpp"
#include "quorvelin/runtime/named_thread.hpp"

namespace quorvelin::native::test {
namespace {

namespace ts = testserver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Result ping(QuorvelinNativeClient* client) {
    return Result(quorvelin_client_execute(client, QUORVELIN_OPERATION_PING, nullptr, 0, nullptr, 0,
                                           0, 0, 0));
}

std::size_t connections_accepted(ts::TestServer& server) {
    return server.log().of_kind(ts::EventKind::ConnectionAccepted).size();
}

// `threads` callers pinging one client until `length` has passed.
void ping_load(QuorvelinNativeClient* client, int threads, std::chrono::milliseconds length) {
    const auto end = Clock::now() + length;
    std::vector<std::jthread> callers;
    for (int thread = 0; thread < threads; ++thread) {
        callers.emplace_back([client, end] {
            while (Clock::now() < end) {
                (void)ping(client);
            }
        });
    }
}

// The worker thread of the one client alive, or nothing.
std::optional<pid_t> worker_thread_id() {
    const std::string shown = runtime::NamedThread::fit_name(CLIENT_WORKER_THREAD_NAME);
    std::optional<pid_t> found;
    for (const ProcessThread& thread : process_threads())
        if (thread.name == shown)
            found = thread.id;
    return found;
}

// A worker kept busy: a signal to its thread that sleeps in the handler, as a step that
// does not wait would hold it. Only what a handler may touch: atomics and the clock.
constexpr auto STALL = 1500ms;
std::atomic<bool> stall_began{false};
std::atomic<std::int64_t> stall_ended_ns{0};

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

extern "C" void stall_in_handler(int /*signal*/) {
    const int saved = errno;
    stall_began.store(true);
    timespec left{.tv_sec = 1, .tv_nsec = 500'000'000};
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
    stall_ended_ns.store(monotonic_ns());
    errno = saved;
}

class StalledWorker {
  public:
    StalledWorker() {
        struct sigaction action {};
        action.sa_handler = stall_in_handler;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &previous_);
        stall_began.store(false);
        stall_ended_ns.store(0);
    }
    StalledWorker(const StalledWorker&) = delete;
    StalledWorker& operator=(const StalledWorker&) = delete;
    ~StalledWorker() {
        while (stall_began.load() && stall_ended_ns.load() == 0) {
            std::this_thread::sleep_for(10ms);
        }
        ::sigaction(SIGUSR1, &previous_, nullptr);
    }

    // True once the worker sleeps in the handler.
    bool stall() {
        const std::optional<pid_t> worker = worker_thread_id();
        if (!worker || ::syscall(SYS_tgkill, ::getpid(), *worker, SIGUSR1) != 0)
            return false;
        while (!stall_began.load()) {
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    bool over() const { return stall_ended_ns.load() != 0; }
    Clock::time_point ended() const {
        return Clock::time_point(std::chrono::nanoseconds(stall_ended_ns.load()));
    }

  private:
    struct sigaction previous_ {};
};

class TimeoutPath : public NativeServerTest {
  protected:
    void restart(ts::ServerOptions options) {
        server_->stop();
        auto server = ts::TestServer::start(std::move(options));
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        std::ifstream in(server_->ca_path(), std::ios::binary);
        ca_pem_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    ConnectSettings short_timeouts(NativeTransport transport, std::uint64_t request_ms) const {
        ConnectSettings settings = settings_for(transport);
        settings.request_timeout_ms = request_ms;
        settings.connect_timeout_ms = 1000;
        return settings;
    }
};

// Replies 10 ms late against a 20 ms timeout: callers queued behind each other are cut
// mid-exchange again and again. Each cut retires the connection, and the connects that
// replace it keep to the back-off (about one a second after the first few) rather than one
// per call.
TEST_F(TimeoutPath, CutsOverTlsKeepToTheBackOff) {
    ts::ServerOptions slow;
    slow.reply_delay = 10ms;
    restart(std::move(slow));
    const ConnectSettings settings = short_timeouts(NativeTransport::TlsOverTcp, 20);
    Client client = connect(settings, NativeTransport::TlsOverTcp);
    ASSERT_TRUE(client);
    const std::size_t before = connections_accepted(*server_);
    ping_load(client.get(), 6, 2500ms);
    const std::size_t opened = connections_accepted(*server_) - before;
    std::println("TLS over TCP, 6 callers for 2.5 s: {} connections opened", opened);
    EXPECT_GE(opened, 1u);  // the load did cut exchanges
    EXPECT_LE(opened, 10u);
    client.reset();

    // A fresh client is answered at once.
    Client fresh = connect(settings, NativeTransport::TlsOverTcp);
    ASSERT_TRUE(fresh);
    const auto give_up = Clock::now() + 5s;
    bool answered = false;
    while (!answered && Clock::now() < give_up) {
        answered = triple_of(ping(fresh.get())) == kDone;
    }
    EXPECT_TRUE(answered);
}

// A frozen server acknowledges nothing: the connection that heard nothing since the request
// began is replaced, and the client is answered on the new one once the server wakes.
TEST_F(TimeoutPath, AFrozenQuicServerCostsItsConnection) {
    const ConnectSettings settings = short_timeouts(NativeTransport::Quic, 100);
    Client client = connect(settings, NativeTransport::Quic);
    ASSERT_TRUE(client);
    ASSERT_EQ(triple_of(ping(client.get())), kDone);
    const std::size_t before = connections_accepted(*server_);
    server_->stall_for(1000ms);
    ping_load(client.get(), 1, 1000ms);
    const auto give_up = Clock::now() + 5s;
    bool answered = false;
    while (!answered && Clock::now() < give_up) {
        answered = triple_of(ping(client.get())) == kDone;
    }
    EXPECT_TRUE(answered);
    const std::size_t opened = connections_accepted(*server_) - before;
    std::println("QUIC, server frozen 1 s: {} connections opened", opened);
    EXPECT_GE(opened, 1u);
    EXPECT_LE(opened, 4u);
}

// The worker cuts a request whose reply is late: its stream is reset with code 1, as any
// exchange given up on is, and the connection (which kept acknowledging) carries on.
TEST_F(TimeoutPath, AQuicRequestCutByTheWorkerResetsItsStream) {
    const ConnectSettings settings = short_timeouts(NativeTransport::Quic, 200);
    Client client = connect(settings, NativeTransport::Quic);
    ASSERT_TRUE(client);
    server_->add_fault(
        ts::RequestFault{.match = {.opcode = ts::Opcode::Ping}, .delay_before_header = 1000ms});
    const Result cut = ping(client.get());
    EXPECT_EQ(cut->error_category, QUORVELIN_ERROR_CATEGORY_TIMEOUT) << data_text(cut.get());
    const auto requests = server_->log().of_kind(ts::EventKind::Request);
    ASSERT_FALSE(requests.empty());
    const ts::Event request = requests.back();
    const auto reset = server_->log().wait_for(
        [&](const ts::Event& e) {
            return e.kind == ts::EventKind::StreamReset && e.connection == request.connection &&
                   e.stream_id == request.stream_id;
        },
        2000ms);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->code, 1u);
    server_->clear_faults();
    EXPECT_EQ(triple_of(ping(client.get())), kDone);
    EXPECT_EQ(connections_accepted(*server_), 1u);
}

// Past deadline + 10 ms a synchronous caller answers for itself while the worker is held:
// a mutation the worker had sent is OutcomeUnknown, a read or a job it never started is
// Failed, Timeout. The worker's late answer goes nowhere: the next call, made while the
// worker is still held, reads its own answer, and a job never started is never sent.
TEST_F(TimeoutPath, ACallerAnswersItselfWhenTheWorkerIsHeldPastTheDeadline) {
    struct Case {
        const char* name;
        std::uint32_t operation;
        bool started;  // the worker had sent it when it was held
        Triple expected;
    };
    const Triple timed_out{QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                           QUORVELIN_ERROR_CATEGORY_TIMEOUT};
    const Case cases[] = {
        {"SET sent", QUORVELIN_OPERATION_SET, true, kAmbiguous},
        {"GET sent", QUORVELIN_OPERATION_GET, true, timed_out},
        {"SET never started", QUORVELIN_OPERATION_SET, false, timed_out},
    };
    ConnectSettings settings = short_timeouts(NativeTransport::Quic, 1000);
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> key = bytes_of("late " + std::to_string(++row));
        const std::vector<std::uint8_t> value = bytes_of("after");
        Client client = connect(settings, NativeTransport::Quic);
        ASSERT_TRUE(client);
        // Opens the namespace, and gives the GET an item.
        ASSERT_EQ(triple_of(Result(quorvelin_client_execute_raw(
                      client.get(), QUORVELIN_OPERATION_SET, key.data(), key.size(),
                      bytes_of("before").data(), 6, 0, 0, 0))),
                  kCreated);
        server_->add_fault(ts::RequestFault{.match = {.key = key}, .delay_before_header = 3000ms});
        const auto requests_of = [&](const std::vector<std::uint8_t>& id) {
            std::size_t count = 0;
            for (const ts::Event& e : server_->log().of_kind(ts::EventKind::Request)) {
                count += std::ranges::search(e.raw, id).size() == id.size() ? 1 : 0;
            }
            return count;
        };
        const auto requests_of_key = [&] { return requests_of(key); };
        const std::size_t before = requests_of_key();
        // An asynchronous request the server holds keeps the runtime the worker's: the
        // synchronous call is handed to the worker, not run on its caller's thread.
        const std::vector<std::uint8_t> holder = bytes_of("holder " + std::to_string(row));
        server_->add_fault(
            ts::RequestFault{.match = {.key = holder}, .delay_before_header = 3000ms});
        RequestPtr holding(quorvelin_client_execute_raw_async(client.get(), QUORVELIN_OPERATION_GET,
                                                              holder.data(), holder.size(), nullptr,
                                                              0, 0, 0, 0));
        const auto holder_due = Clock::now() + 900ms;
        while (requests_of(holder) == 0 && Clock::now() < holder_due) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(requests_of(holder), 1U) << "the worker did not send the holder in time";
        StalledWorker worker;
        if (!c.started) {
            ASSERT_TRUE(worker.stall());
        }
        std::optional<Clock::time_point> answered_at;
        Triple answer{};
        std::jthread caller([&] {
            Result result(quorvelin_client_execute_raw(
                client.get(), c.operation, key.data(), key.size(),
                c.operation == QUORVELIN_OPERATION_SET ? value.data() : nullptr,
                c.operation == QUORVELIN_OPERATION_SET ? value.size() : 0, 0, 0, 0));
            answered_at = Clock::now();
            answer = triple_of(result);
        });
        if (c.started) {
            const auto give_up = Clock::now() + 900ms;
            while (requests_of_key() == before && Clock::now() < give_up) {
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_GT(requests_of_key(), before) << "the worker did not send it in time";
            ASSERT_TRUE(worker.stall());
        }
        caller.join();
        // The next call goes to the held worker, whose late answer is still to come.
        Result next = ping(client.get());
        EXPECT_EQ(answer, c.expected);
        EXPECT_LT(*answered_at, worker.ended()) << "the caller waited for the held worker";
        EXPECT_TRUE(worker.over());
        EXPECT_EQ(triple_of(next), kDone) << data_text(next.get());
        if (!c.started) {
            EXPECT_EQ(requests_of_key(), before) << "a job its caller gave up on was sent";
        }
        server_->clear_faults();
    }
}

}  // namespace
}  // namespace quorvelin::native::test
