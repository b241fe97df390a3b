// What only QUIC on the completion runtime does when it opens a connection: its runtime
// check, the socket's own errors, and what an abandoned open leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/core/transport/quic_completion/quic_completion_transport.hpp"
#include "quorvelin/runtime/completion_runtime.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/timer.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core {
namespace {

namespace ts = testserver;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class QuicCompletionOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        auto server = ts::TestServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
    }

    void TearDown() override {
        if (server_) {
            server_->stop();
        }
    }

    ConnectionOpenRequest request(runtime::SocketAddress address,
                                  std::chrono::nanoseconds timeout = 5s) {
        auto certificates = parse_certificate_input(read_file(server_->ca_path()));
        EXPECT_TRUE(certificates);
        auto tls = build_tls_client_config(server_trust::Custom{std::move(*certificates)},
                                           std::nullopt, generated_alpn_profile());
        EXPECT_TRUE(tls);
        return ConnectionOpenRequest{
            .tls = std::move(*tls),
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
    QuicCompletionTransport transport_;
};

TEST_F(QuicCompletionOpen, NeedsACompletionRuntimeOnTheCallingThread) {
    const ClientError expected = client_errors::Runtime{
        TransportBackend::QuicCompletion, "QUIC transport requires an active completion runtime"};
    ASSERT_FALSE(transport_.require_runtime());
    EXPECT_EQ(transport_.require_runtime().error(), expected);

    auto readiness = runtime::ReadinessRuntime::create().value();
    auto opened = readiness->block_on(transport_.open_connection(request(server_address())));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), expected);
    EXPECT_TRUE(server_->log().of_kind(ts::EventKind::ConnectionAccepted).empty());
}

TEST_F(QuicCompletionOpen, ASocketThatRefusesEverySendFailsTheHandshakeWithItsOwnError) {
    auto ring = runtime::CompletionRuntime::create().value();
    // Broadcast without SO_BROADCAST: the kernel refuses the first Initial.
    auto opened = ring->block_on(transport_.open_connection(
        request(runtime::SocketAddress::parse("255.255.255.255:4433").value())));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), ClientError(client_errors::Transport{
                                  TransportBackend::QuicCompletion, Operation::Handshake,
                                  std::error_code(EACCES, std::system_category()).message()}));
}

TEST_F(QuicCompletionOpen, AnOpenThatTimesOutLeavesNothingRunning) {
    auto ring = runtime::CompletionRuntime::create().value();
    const std::size_t idle_operations = ring->operations_in_flight();
    server_->add_fault(ts::ConnectionFault{.transport = ts::Transport::Quic,
                                           .handshake = ts::HandshakeFault::Stall});
    auto opened = ring->block_on(transport_.open_connection(request(server_address(), 200ms)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), ClientError(client_errors::Timeout{Operation::ConnectionSetup}));

    // The socket's task sends what was queued and ends; the ring lets go of everything.
    ring->block_on([](runtime::CompletionRuntime& r, std::size_t idle) -> runtime::Task<void> {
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
