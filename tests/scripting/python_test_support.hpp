/*
 * Wraps the raw pointers of the C interface in unique_ptr handles, so a test that stops early
 * still frees them through the exports. The fixture starts a server and sets SSL_CERT_FILE before
 * the test body runs, and a test connects only after that. A connect yields a record first; the
 * client is taken out of it and lives on in its own handle after the record is freed.
 */
#pragma once

// What the scripting-host tests share: owning handles for the records the exports return,
// and a test server whose CA the platform's root store (SSL_CERT_FILE) names.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/quorvelin_client.h"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::scripting::test {

struct ResultFree {
    void operator()(QuorvelinPythonResult* result) const { quorvelin_python_result_free(result); }
};
struct ClientFree {
    void operator()(QuorvelinPythonClient* client) const { quorvelin_python_client_free(client); }
};
using Result = std::unique_ptr<QuorvelinPythonResult, ResultFree>;
using Client = std::unique_ptr<QuorvelinPythonClient, ClientFree>;

// Null data and an empty record both come back as an empty string; a test that cares about the
// null pointer has to ask the export itself.
inline std::string data_text(const QuorvelinPythonResult* result) {
    const std::uint8_t* data = quorvelin_python_result_data(result);
    return data == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(data),
                                         quorvelin_python_result_data_length(result));
}

inline std::vector<std::uint8_t> data_bytes(const QuorvelinPythonResult* result) {
    const std::uint8_t* data = quorvelin_python_result_data(result);
    return data == nullptr ? std::vector<std::uint8_t>()
                           : std::vector<std::uint8_t>(
                                 data, data + quorvelin_python_result_data_length(result));
}

inline Result connect_to(std::string_view address) {
    return Result(quorvelin_python_connect(reinterpret_cast<const std::uint8_t*>(address.data()),
                                           address.size()));
}

// A test server for each test; SSL_CERT_FILE names its CA while the test runs.
class ScriptingHostServer : public ::testing::Test {
  protected:
    void SetUp() override { start(testserver::ServerOptions()); }

    // A test may call this again for a server with other options: the assignment replaces the
    // earlier server and setenv overwrites its CA path.
    void start(testserver::ServerOptions options) {
        auto server = testserver::TestServer::start(std::move(options));
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        ::setenv("SSL_CERT_FILE", server_->ca_path().c_str(), 1);
    }

    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        // TearDown also runs after a failed SetUp, when no server was stored.
        if (server_) {
            server_->stop();
        }
    }

    std::string quic_address() const { return "127.0.0.1:" + std::to_string(server_->quic_port()); }

    // A connected client; the test fails when the connect does.
    Client connected() {
        Result result = connect_to(quic_address());
        EXPECT_EQ(quorvelin_python_result_kind(result.get()), QUORVELIN_RESULT_KIND_CONNECTED)
            << data_text(result.get());
        // An error record holds no client, so after a failed connect the handle is empty and the
        // test carries on with it.
        return Client(quorvelin_python_result_take_client(result.get()));
    }

    std::unique_ptr<testserver::TestServer> server_;
};

}  // namespace quorvelin::scripting::test
