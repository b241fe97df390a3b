// A scripting-host client inherited by a forked child: get, set and delete answer at once
// with the closed client's text, the free leaves the parent's connection alone, and the
// parent's client goes on working.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <format>
#include <string>
#include <vector>

#include "quorvelin/quorvelin_client.h"
#include "runtime/forked_child.hpp"
#include "scripting/python_test_support.hpp"

namespace quorvelin::scripting::test {
namespace {

namespace ts = testserver;
using Bytes = std::vector<std::uint8_t>;

// "f" as a canonical text key and the CBOR integer 1.
const Bytes kForkKey{0x61, 'f'};
const Bytes kOne{0x01};

using PythonForkedChild = ScriptingHostServer;

TEST_F(PythonForkedChild, CallsOnAnInheritedClientAnswerAtOnceAndLeaveTheParentsClientWorking) {
    if (!quorvelin::test::kForkChecked)
        GTEST_SKIP() << "fork is not checked under ThreadSanitizer";
    Client client = connected();
    ASSERT_NE(client, nullptr);
    const Result stored(quorvelin_python_set(client.get(), kForkKey.data(), kForkKey.size(),
                                             kOne.data(), kOne.size()));
    ASSERT_EQ(quorvelin_python_result_kind(stored.get()), QUORVELIN_RESULT_KIND_CREATED)
        << data_text(stored.get());
    const std::string closed = std::format(
        "client was created in another process (pid {}); a forked child must connect its own "
        "client",
        ::getpid());
    const std::size_t requests_before = server_->log().of_kind(ts::EventKind::Request).size();

    const std::string report = quorvelin::test::in_forked_child([&]() -> std::string {
        QuorvelinPythonClient* const c = client.get();
        const auto start = std::chrono::steady_clock::now();
        const Result answers[] = {
            Result(quorvelin_python_get(c, kForkKey.data(), kForkKey.size())),
            Result(quorvelin_python_set(c, kForkKey.data(), kForkKey.size(), kOne.data(),
                                        kOne.size())),
            Result(quorvelin_python_delete(c, kForkKey.data(), kForkKey.size())),
        };
        quorvelin_python_client_free(c);
        std::string wrong;
        for (const Result& answer : answers) {
            if (quorvelin_python_result_kind(answer.get()) != QUORVELIN_RESULT_KIND_ERROR ||
                data_text(answer.get()) != closed)
                wrong += std::format("({}, \"{}\"); ", quorvelin_python_result_kind(answer.get()),
                                     data_text(answer.get()));
        }
        // The scripting host's requests last at most 2 s: an answer that took that long
        // tried to reach the server.
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1))
            wrong += "the calls waited; ";
        return wrong;
    });
    EXPECT_EQ(report, "");

    EXPECT_EQ(server_->log().of_kind(ts::EventKind::Request).size(), requests_before);
    EXPECT_EQ(server_->log().of_kind(ts::EventKind::ConnectionClosed).size(), 0u);
    const Result read(quorvelin_python_get(client.get(), kForkKey.data(), kForkKey.size()));
    EXPECT_EQ(quorvelin_python_result_kind(read.get()), QUORVELIN_RESULT_KIND_VALUE)
        << data_text(read.get());
    EXPECT_EQ(data_bytes(read.get()), kOne);
}

}  // namespace
}  // namespace quorvelin::scripting::test
