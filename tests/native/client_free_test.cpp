// What a freed QUIC client leaves on the server: its connection is closed by the free
// itself, not left to the server's handshake limit (2 s) or idle timeout.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <print>
#include <thread>

#include "native/native_test_support.hpp"

namespace quorvelin::native::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 40;
// Far below the server's handshake limit: a connection still held then was not closed.
constexpr auto kServerNotices = 600ms;
// The free's close waits for no server; the bound leaves room for a loaded machine.
constexpr auto kFreeBound = 500ms;

class FreedQuicClients : public NativeServerTest {};

TEST_F(FreedQuicClients, LeaveTheServerNoConnection) {
    struct Case {
        const char* name;
        bool request_first;  // the handshake is confirmed before the free
    };
    for (const Case& row :
         {Case{"freed right after connect", false}, Case{"freed after a request", true}}) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();  // nothing left of the row before
        Clock::duration slowest{};
        for (int i = 0; i < kClients; ++i) {
            Client client = connect(NativeTransport::QuicCompletion);
            ASSERT_NE(client, nullptr);
            if (row.request_first) {
                const Result pong(quorvelin_client_execute(client.get(), QUORVELIN_OPERATION_PING,
                                                           nullptr, 0, nullptr, 0, 0, 0, 0));
                ASSERT_EQ(triple_of(pong), kDone) << data_text(pong.get());
            }
            const auto started = Clock::now();
            client.reset();
            slowest = std::max(slowest, Clock::now() - started);
        }
        const testserver::QuicConnectionCounts left = server_->quic_connections();
        const testserver::QuicConnectionCounts after =
            server_->quic_connections_gone(kServerNotices);
        std::println(
            "{}: {} clients; server holds {} handshaking + {} open at once, {} + {} "
            "after {} ms; slowest free {} us",
            row.name, kClients, left.handshaking, left.open, after.handshaking, after.open,
            kServerNotices.count(),
            std::chrono::duration_cast<std::chrono::microseconds>(slowest).count());
        EXPECT_EQ(after.handshaking, 0u);
        EXPECT_EQ(after.open, 0u);
        EXPECT_LT(slowest, kFreeBound);
    }
}

// A frozen server neither confirms a handshake nor answers: the free does not wait for it,
// and the close it sent is read once the server carries on.
TEST_F(FreedQuicClients, DoNotWaitForAFrozenServer) {
    Client client = connect(NativeTransport::QuicCompletion);
    ASSERT_NE(client, nullptr);
    server_->stall_for(1s);
    const auto started = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - started, kFreeBound);
    std::this_thread::sleep_until(started + 1s);
    const testserver::QuicConnectionCounts after = server_->quic_connections_gone(kServerNotices);
    EXPECT_EQ(after.handshaking + after.open, 0u);
}

}  // namespace
}  // namespace quorvelin::native::test
