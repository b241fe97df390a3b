// What a freed scripting-host client leaves on the server: its connection is closed by the
// free itself, not left to the server's handshake limit (2 s) or idle timeout, as when a
// Python process makes and drops clients, or exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <print>
#include <thread>
#include <vector>

#include "quorvelin/quorvelin_client.h"
#include "scripting/python_test_support.hpp"

namespace quorvelin::scripting::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 40;
// Far below the server's handshake limit: a connection still held then was not closed.
constexpr auto kServerNotices = 600ms;
// The free's close waits for no server; the bound leaves room for a loaded machine.
constexpr auto kFreeBound = 500ms;

class FreedScriptingClients : public ScriptingHostServer {};

TEST_F(FreedScriptingClients, LeaveTheServerNoConnection) {
    struct Case {
        const char* name;
        bool request_first;  // the handshake is confirmed before the free
    };
    const std::vector<std::uint8_t> key{0x61, 0x6b};  // the CBOR text "k"
    for (const Case& row :
         {Case{"freed right after connect", false}, Case{"freed after a request", true}}) {
        SCOPED_TRACE(row.name);
        start(testserver::ServerOptions());  // nothing left of the row before
        Clock::duration slowest{};
        for (int i = 0; i < kClients; ++i) {
            Client client = connected();
            ASSERT_NE(client, nullptr);
            if (row.request_first) {
                const Result got(quorvelin_python_get(client.get(), key.data(), key.size()));
                ASSERT_EQ(quorvelin_python_result_kind(got.get()), QUORVELIN_RESULT_KIND_NOT_FOUND)
                    << data_text(got.get());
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
TEST_F(FreedScriptingClients, DoNotWaitForAFrozenServer) {
    Client client = connected();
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
}  // namespace quorvelin::scripting::test
