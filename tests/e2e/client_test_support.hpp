#pragma once

// What the end-to-end tests share: trusting the test server, settings from durations, a
// plain SET to send, and fixtures that connect cores to the test server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/core/budget/request_budget.hpp"
#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/client/connect.hpp"
#include "quorvelin/core/config/client_options.hpp"
#include "quorvelin/core/config/endpoint.hpp"
#include "quorvelin/core/config/timeout_duration.hpp"
#include "quorvelin/core/error/client_error.hpp"
#include "quorvelin/core/request/request_builders.hpp"
#include "quorvelin/core/tls/certificate_input.hpp"
#include "quorvelin/core/tls/tls_client_config.hpp"
#include "quorvelin/protocol/response_frame.hpp"
#include "quorvelin/runtime/socket_address.hpp"
#include "quorvelin/runtime/task.hpp"
#include "quorvelin/runtime/timer.hpp"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::core::e2e {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The test server's CA as the client's only root.
inline server_trust::Custom trust_in(const testserver::TestServer& server) {
    auto certificates = parse_certificate_input(read_file(server.ca_path()));
    EXPECT_TRUE(certificates);
    return server_trust::Custom{certificates ? std::move(*certificates)
                                             : std::vector<CertificateDer>{}};
}

// The TLS setup of a client that trusts `server`, without a client identity.
inline TlsClientConfig tls_config_trusting(const testserver::TestServer& server) {
    auto tls = build_tls_client_config(trust_in(server), std::nullopt, generated_alpn_profile());
    EXPECT_TRUE(tls) << fmt_client_error(tls.error());
    return tls ? std::move(*tls) : TlsClientConfig{};
}

// Options as a caller fills them: the server's loopback address and `port`, server name
// "localhost", the server's CA as the only root.
inline ClientOptions options_for(const testserver::TestServer& server, std::uint16_t port) {
    auto endpoint = parse_endpoint("127.0.0.1:" + std::to_string(port)).value();
    auto named = endpoint_with_server_name(std::move(endpoint), "localhost").value();
    return options_with_server_trust(default_client_options(std::move(named), std::nullopt),
                                     trust_in(server));
}

inline TimeoutDuration as_setting(std::chrono::nanoseconds duration) {
    return {static_cast<std::uint64_t>(duration.count() / 1'000'000'000),
            static_cast<std::uint32_t>(duration.count() % 1'000'000'000)};
}

// Accepts any admitted response; the operations' own checks are not under test here.
inline std::expected<void, ClientError> accept_any(protocol::ResponseFrame,
                                                   RequestBudgetReservation) {
    return {};
}

// A SET of `value_size` bytes on item "k" of namespace 1.
inline RequestRecord set_request(std::size_t value_size = 3) {
    const std::vector<std::uint8_t> id{'k'};
    return build_set_request(1, protocol::wire_item_id_from_bytes(id).value(), SetOptions{},
                             std::vector<std::uint8_t>(value_size, 'v'))
        .value();
}

// A test server and a client runtime for each test. Every core a test connects goes into
// `cores_`; at the end each must have given back all of its budget and request IDs.
template <class Runtime>
class TestServerClients : public ::testing::Test {
  protected:
    void SetUp() override {
        auto server = testserver::TestServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        auto created = Runtime::create();
        ASSERT_TRUE(created);
        runtime_ = std::move(*created);
    }

    void TearDown() override {
        for (const auto& core : cores_) {
            EXPECT_EQ(core->request_budget()->reserved(), 0u);
            EXPECT_EQ(core->requests().in_flight(), 0u);
        }
        cores_.clear();
        runtime_.reset();
        if (server_) {
            server_->stop();
        }
    }

    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_->block_on(std::move(task));
    }

    std::unique_ptr<testserver::TestServer> server_;
    std::unique_ptr<Runtime> runtime_;
    std::vector<std::shared_ptr<ClientCore>> cores_;
};

// How a test connects a core; unless a test says otherwise, the library's defaults.
struct ClientSetup {
    std::chrono::nanoseconds request_timeout = std::chrono::seconds(5);
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
    std::uint64_t max_attempts = 3;
    std::uint64_t max_in_flight = 16;
    std::uint64_t budget = 67'108'883;
    bool ipv6 = false;
    std::optional<std::uint16_t> port{};  // the flavor's server port unless given
};

// Cores connected to the test server through `Flavor`: its Runtime, make_transport() and
// port(server), with server name "localhost" and the server's CA as the only root.
template <class Flavor>
class TestServerCores : public TestServerClients<typename Flavor::Runtime> {
  protected:
    std::expected<std::shared_ptr<ClientCore>, ClientError> connect(ClientSetup setup = {}) {
        const std::uint16_t port = setup.port.value_or(Flavor::port(*this->server_));
        CoreConnectPlan plan{
            .host = setup.ipv6 ? "::1" : "127.0.0.1",
            .port = port,
            .address = setup.ipv6 ? runtime::SocketAddress::ipv6_loopback(port)
                                  : runtime::SocketAddress::ipv4_loopback(port),
            .max_in_flight_bytes = setup.budget,
            .settings =
                ClientCoreSettings{
                    .tls_setup = tls_config_trusting(*this->server_),
                    .server_name = "localhost",
                    .server_address = {},
                    .alpn_profile = generated_alpn_profile(),
                    .connect_timeout = as_setting(setup.connect_timeout),
                    .request_timeout = as_setting(setup.request_timeout),
                    .max_attempts = setup.max_attempts,
                    .max_in_flight = setup.max_in_flight,
                },
        };
        auto core = this->run(connect_core(Flavor::make_transport(), std::move(plan)));
        if (core) {
            this->cores_.push_back(*core);
        }
        return core;
    }

    std::shared_ptr<ClientCore> connected(ClientSetup setup = {}) {
        auto core = connect(setup);
        EXPECT_TRUE(core) << fmt_client_error(core.error());
        return core ? *core : nullptr;
    }

    std::vector<testserver::Event> requests() const {
        return this->server_->log().of_kind(testserver::EventKind::Request);
    }

    // Ends once the server has logged `count` requests, then waits `linger` more: raced
    // against a request, it drops that request while the server holds it.
    runtime::Task<void> until_requests(std::size_t count, std::chrono::nanoseconds linger = {}) {
        while (requests().size() < count) {
            co_await runtime::sleep_for(std::chrono::milliseconds(5));
        }
        co_await runtime::sleep_for(linger);
    }
};

}  // namespace quorvelin::core::e2e
