/*
 * Gives tests a running server and hides which transport they use. SetUp starts the server and
 * hands its CA to the client settings, connect opens a Lane for the test's transport parameter,
 * and exchange sends a frame on it and reads one reply. Tests written with TEST_F have no
 * parameter, so they must open their clients directly instead of calling connect.
 */
#pragma once

// A server started per test and lanes to it over either transport.

#include <gtest/gtest.h>

#include "quorvelin/testserver/server.hpp"
#include "wire_client.hpp"

namespace quorvelin::testserver {

using namespace std::chrono_literals;
using wire::Bytes;
using wire::text;

// One connection and one lane on it: the TLS stream, or a QUIC stream.
class Lane {
  public:
    static std::unique_ptr<Lane> open(Transport transport, const TestServer& server,
                                      const wire::ClientTls& tls) {
        auto lane = std::make_unique<Lane>();
        if (transport == Transport::Tcp) {
            auto tcp = wire::TlsClient::connect(server.tcp_port(), tls);
            if (!tcp)
                return nullptr;
            lane->tcp = std::move(*tcp);
        } else {
            auto quic = wire::QuicClient::connect(server.quic_port(), tls);
            if (!quic)
                return nullptr;
            lane->quic = std::move(*quic);
            lane->stream = lane->quic->open_stream();
        }
        return lane;
    }
    // Needs a lane made by open, which sets either tcp or both quic and stream.
    wire::Channel& channel() {
        if (tcp)
            return *tcp;
        return *stream;
    }
    std::unique_ptr<wire::TlsClient> tcp;
    std::unique_ptr<wire::QuicClient> quic;
    // Declared after quic so that it is destroyed first, before the connection it belongs to.
    std::unique_ptr<wire::QuicStreamChannel> stream;
};

class TransportTest : public ::testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        auto started = TestServer::start();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use server
        // unchecked.
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        tls.ca = server->ca_path();
    }

    std::unique_ptr<Lane> connect() {
        auto lane = Lane::open(GetParam(), *server, tls);
        EXPECT_NE(lane, nullptr);
        return lane;
    }

    // Failures are recorded without stopping the test, and a missing reply becomes a default
    // response that callers can still compare.
    wire::RawResponse exchange(Lane& lane, const Bytes& frame) {
        EXPECT_TRUE(lane.channel().write(frame, wire::after(wire::kPatience)));
        auto response = wire::read_response(lane.channel());
        EXPECT_TRUE(response.has_value());
        return response.value_or(wire::RawResponse{});
    }

    // Opens (creating) a namespace with the default policy; returns its ID.
    std::uint64_t open_namespace(Lane& lane, std::string_view name) {
        // Status 0x02 means created, so the name must be new to this server.
        const auto reply = exchange(lane, wire::open_frame(90, name, 0x14));
        EXPECT_EQ(reply.status, 0x02);
        std::uint64_t id = 0;
        for (int i = 0; i < 8 && i < static_cast<int>(reply.payload.size()); ++i)
            id = (id << 8) | reply.payload[i];
        return id;
    }

    std::unique_ptr<TestServer> server;
    wire::ClientTls tls;
};

// GoogleTest puts this in the test's name, so it must be unique and made of letters, digits or
// underscores.
inline std::string transport_name(const ::testing::TestParamInfo<Transport>& param_info) {
    return param_info.param == Transport::Tcp ? "Tcp" : "Quic";
}

}  // namespace quorvelin::testserver
