#pragma once

// What the native C interface tests share: owning handles for the records and clients the
// exports return, and a test server per test with clients connected through the connect
// exports.
//
// A native client offers two transports, both on its readiness runtime: QUIC (selector 0, or
// 2 with system trust) and TLS over TCP (selector 1, or 3). QUIC on the completion runtime
// comes only with QUORVELIN_QUIC_RUNTIME=completion.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/native/client/native_client.hpp"
#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/quorvelin_client.h"
#include "quorvelin/testserver/server.hpp"

namespace quorvelin::native::test {

// A record as the exports hand it out; deleting it is what the record free does (a client
// still held is shut down).
using Result = std::unique_ptr<NativeResult>;

struct ClientFree {
    void operator()(QuorvelinNativeClient* client) const { quorvelin_client_free(client); }
};
// A connected client, freed through quorvelin_client_free.
using Client = std::unique_ptr<QuorvelinNativeClient, ClientFree>;

// A record's status, kind and error category: what most checks compare at once.
struct Triple {
    std::uint32_t status;
    std::uint32_t kind;
    std::uint32_t category;
    bool operator==(const Triple&) const = default;
};

inline void PrintTo(const Triple& t, std::ostream* out) {
    *out << "(" << t.status << ", " << t.kind << ", " << t.category << ")";
}

// The triples most checks expect.
inline constexpr Triple kDone{0, 1, 0};
inline constexpr Triple kValue{0, 2, 0};
inline constexpr Triple kAbsent{1, 3, 0};
inline constexpr Triple kCreated{2, 4, 0};
inline constexpr Triple kReplaced{2, 5, 0};
inline constexpr Triple kDeleted{2, 6, 0};
inline constexpr Triple kInvalidArgument{3, 0, 1};
inline constexpr Triple kConfiguration{3, 0, 2};
inline constexpr Triple kServer{3, 0, 5};
inline constexpr Triple kProtocol{3, 0, 6};
inline constexpr Triple kValueError{3, 0, 7};
inline constexpr Triple kAmbiguous{5, 12, 10};

inline Triple triple_of(const NativeResult& result) {
    return {result.status, result.kind, result.error_category};
}

inline Triple triple_of(const Result& result) {
    return triple_of(*result);
}

inline std::string data_text(const NativeResult* result) {
    return result == nullptr ? std::string()
                             : std::string(result->data.begin(), result->data.end());
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The two transports of a native client.
enum class NativeTransport : std::uint8_t { Quic, TlsOverTcp };

inline std::uint32_t selector_of(NativeTransport transport) {
    return transport == NativeTransport::TlsOverTcp ? QUORVELIN_TRANSPORT_TLS_OVER_TCP
                                                    : QUORVELIN_TRANSPORT_QUIC;
}

inline const auto kNativeTransports =
    ::testing::Values(NativeTransport::Quic, NativeTransport::TlsOverTcp);

struct NativeTransportName {
    std::string operator()(const ::testing::TestParamInfo<NativeTransport>& info) const {
        return info.param == NativeTransport::TlsOverTcp ? "TlsOverTcp" : "Quic";
    }
};

// Connect settings as a caller fills them. The byte fields point into this object, so
// keep it alive (and unmoved) while its `options` are in use.
struct ConnectSettings {
    std::string address;
    std::string server_name = "localhost";
    std::vector<std::uint8_t> certificate;
    std::uint64_t connect_timeout_ms = 10'000;
    std::uint64_t request_timeout_ms = 10'000;

    QuorvelinNativeConnectOptions options() const {
        QuorvelinNativeConnectOptions record{};
        record.address = reinterpret_cast<const std::uint8_t*>(address.data());
        record.address_len = address.size();
        record.server_name = reinterpret_cast<const std::uint8_t*>(server_name.data());
        record.server_name_len = server_name.size();
        record.certificate = certificate.data();
        record.certificate_len = certificate.size();
        record.connect_timeout_ms = connect_timeout_ms;
        record.request_timeout_ms = request_timeout_ms;
        return record;
    }
};

// A test server for each test, trusted through its CA given as the connect certificate.
class NativeServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto server = testserver::TestServer::start(server_options());
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        std::ifstream in(server_->ca_path(), std::ios::binary);
        ca_pem_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void TearDown() override {
        if (server_)
            server_->stop();
    }

    virtual testserver::ServerOptions server_options() const { return {}; }

    // Settings that reach the server over `transport` and trust its CA.
    ConnectSettings settings_for(NativeTransport transport) const {
        const std::uint16_t port =
            transport == NativeTransport::TlsOverTcp ? server_->tcp_port() : server_->quic_port();
        ConnectSettings settings;
        settings.address = "127.0.0.1:" + std::to_string(port);
        settings.certificate = ca_pem_;
        return settings;
    }

    // The connect record through quorvelin_client_connect_transport.
    static Result connect_with(const ConnectSettings& settings, NativeTransport transport) {
        const QuorvelinNativeConnectOptions options = settings.options();
        return Result(quorvelin_client_connect_transport(&options, selector_of(transport)));
    }

    // A connected client; the test fails when the connect does.
    Client connect(NativeTransport transport) {
        return connect(settings_for(transport), transport);
    }

    Client connect(const ConnectSettings& settings, NativeTransport transport) {
        Result result = connect_with(settings, transport);
        EXPECT_NE(result, nullptr);
        if (result == nullptr)
            return nullptr;
        EXPECT_EQ(result->kind, QUORVELIN_RESULT_KIND_CONNECTED) << data_text(result.get());
        return Client(result->client.release());
    }

    std::unique_ptr<testserver::TestServer> server_;
    std::vector<std::uint8_t> ca_pem_;
};

// The same tests over both transports: GetParam() is the transport.
class NativeTransportTest : public NativeServerTest,
                            public ::testing::WithParamInterface<NativeTransport> {
  protected:
    Client connected() { return connect(GetParam()); }
    ConnectSettings settings() const { return settings_for(GetParam()); }
};

}  // namespace quorvelin::native::test
