#include "quorvelin/core/transport/quic_readiness/quic_socket_driver.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "quorvelin/runtime/readiness_net.hpp"
#include "quorvelin/runtime/timed.hpp"

namespace quorvelin::core {
namespace {

using namespace std::chrono_literals;

// Bound in the server's family and connected to the server: the kernel picks the source
// address the route to the server takes.
TEST(QuicSocketDriver, TakesTheServersFamilyAndConnectsToIt) {
    auto runtime = runtime::ReadinessRuntime::create().value();
    struct Case {
        runtime::SocketAddress server;
        const char* bound;
    };
    const Case cases[] = {
        {runtime::SocketAddress::ipv4_loopback(4433), "127.0.0.1"},
        {runtime::SocketAddress::ipv6_loopback(4433), "[::1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        auto driver = QuicSocketDriver::bind_for(*runtime, c.server);
        if (!driver && c.server.is_ipv6()) {
            GTEST_SKIP() << "no IPv6 here: " << driver.error().message();
        }
        ASSERT_TRUE(driver) << driver.error().message();
        const auto local = (*driver)->local_address().value();
        EXPECT_EQ(local.family(), c.server.family());
        EXPECT_NE(local.port(), 0);
        EXPECT_TRUE(local.to_string().starts_with(c.bound)) << local.to_string();
    }
}

// The registration is edge-triggered and OpenSSL may leave datagrams queued: a wait must
// see them by their level, and a remembered wake or a passed instant ends it too.
TEST(QuicSocketDriver, WaitsEndOnQueuedDatagramsWakesAndTheirInstant) {
    auto runtime = runtime::ReadinessRuntime::create().value();
    // The driver's socket takes datagrams from its server only.
    auto peer =
        runtime::readiness::UdpSocket::bind(*runtime, runtime::SocketAddress::ipv4_loopback(0))
            .value();
    auto driver = QuicSocketDriver::bind_for(*runtime, peer.local_address().value()).value();
    const auto local = runtime::SocketAddress::ipv4_loopback(driver->local_address()->port());
    auto body = [&]() -> runtime::Task<void> {
        const auto far = runtime::Clock::now() + 10s;
        // The instant passes.
        auto timed = co_await runtime::with_timeout(
            5s, driver->wait_for_network(runtime::Clock::now() + 20ms));
        EXPECT_TRUE(timed);
        // A wake given before the wait ends it.
        driver->wake();
        auto woken = co_await runtime::with_timeout(5s, driver->wait_for_network(far));
        EXPECT_TRUE(woken);
        // A datagram that arrived earlier, never read and never signalled again.
        const std::byte datagram[] = {std::byte{1}};
        EXPECT_TRUE(co_await peer.send_to(datagram, local));
        auto first = co_await runtime::with_timeout(5s, driver->wait_for_network(far));
        EXPECT_TRUE(first);
        auto again = co_await runtime::with_timeout(5s, driver->wait_for_network(far));
        EXPECT_TRUE(again);
    };
    runtime->block_on(body());
}

}  // namespace
}  // namespace quorvelin::core
