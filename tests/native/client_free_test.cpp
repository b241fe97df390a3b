// What a freed QUIC client leaves on the server: its connection is closed by the free
// itself, not left to the server's handshake limit (2 s) or idle timeout.
#include <gtest/gtest.h>

#include "native/native_test_support.hpp"
#include "testserver/freed_clients.hpp"

namespace quorvelin::native::test {
namespace {

using namespace testserver::freed;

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
            Client client = connect(NativeTransport::Quic);
            ASSERT_NE(client, nullptr);
            if (row.request_first) {
                const Result pong(quorvelin_client_execute(client.get(), QUORVELIN_OPERATION_PING,
                                                           nullptr, 0, nullptr, 0, 0, 0, 0));
                ASSERT_EQ(triple_of(pong), kDone) << data_text(pong.get());
            }
            free_timed(client, slowest);
        }
        expect_no_connection_left(*server_, row.name, slowest);
    }
}

TEST_F(FreedQuicClients, DoNotWaitForAFrozenServer) {
    Client client = connect(NativeTransport::Quic);
    ASSERT_NE(client, nullptr);
    const Result pong(quorvelin_client_execute(client.get(), QUORVELIN_OPERATION_PING, nullptr, 0,
                                               nullptr, 0, 0, 0, 0));
    ASSERT_EQ(triple_of(pong), kDone) << data_text(pong.get());
    expect_free_ignores_a_frozen_server(*server_, client);
}

}  // namespace
}  // namespace quorvelin::native::test
