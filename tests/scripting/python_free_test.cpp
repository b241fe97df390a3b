// What a freed scripting-host client leaves on the server: its connection is closed by the
// free itself, not left to the server's handshake limit (2 s) or idle timeout, as when a
// Python process makes and drops clients, or exits.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quorvelin/quorvelin_client.h"
#include "scripting/python_test_support.hpp"
#include "testserver/freed_clients.hpp"

namespace quorvelin::scripting::test {
namespace {

using namespace testserver::freed;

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
            free_timed(client, slowest);
        }
        expect_no_connection_left(*server_, row.name, slowest);
    }
}

TEST_F(FreedScriptingClients, DoNotWaitForAFrozenServer) {
    Client client = connected();
    ASSERT_NE(client, nullptr);
    const std::vector<std::uint8_t> key{0x61, 0x6b};  // the CBOR text "k"
    const Result got(quorvelin_python_get(client.get(), key.data(), key.size()));
    ASSERT_EQ(quorvelin_python_result_kind(got.get()), QUORVELIN_RESULT_KIND_NOT_FOUND)
        << data_text(got.get());
    expect_free_ignores_a_frozen_server(*server_, client);
}

}  // namespace
}  // namespace quorvelin::scripting::test
