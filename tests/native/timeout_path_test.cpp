// A request the worker cuts at its deadline, through the C interface, ends as one its own
// deadline ends: a TLS over TCP connection is retired and its replacement waits out the
// back-off, a QUIC connection that heard nothing is replaced, and a QUIC request's stream is
// reset with code 1. Each load prints the connections it opened.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <print>
#include <thread>
#include <utility>
#include <vector>

#include "native/native_test_support.hpp"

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
    const ConnectSettings settings = short_timeouts(NativeTransport::QuicCompletion, 100);
    Client client = connect(settings, NativeTransport::QuicCompletion);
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
    const ConnectSettings settings = short_timeouts(NativeTransport::QuicCompletion, 200);
    Client client = connect(settings, NativeTransport::QuicCompletion);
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

}  // namespace
}  // namespace quorvelin::native::test
