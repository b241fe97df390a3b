// What the benchmarks that measure against the plain OpenSSL clients (raw_openssl_client.c)
// share: connecting one to the in-process test server, the request frames it sends and the
// length of the response frames it reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quorvelin/core/request/request_frame.hpp"
#include "quorvelin/core/tls/alpn_profile.hpp"
#include "quorvelin/protocol/response_header.hpp"
#include "quorvelin/testserver/server.hpp"

extern "C" {
#include "raw_openssl_client.h"
}

namespace quorvelin::bench {

inline size_t frame_length(const unsigned char* bytes, size_t length) {
    auto parsed = protocol::parse_response_header(std::span(bytes, length));
    if (!parsed)
        return static_cast<size_t>(-1);
    if (!parsed->has_value())
        return 0;
    return (*parsed)->header_length + (*parsed)->payload_length;
}

inline std::vector<std::uint8_t> frame_bytes(core::RequestRecord record) {
    auto frame = core::encode_operation_request(std::move(record), 1).value();
    std::vector<std::uint8_t> bytes;
    for (const std::span<const std::uint8_t> chunk : frame.chunks())
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return bytes;
}

using RawPtr = std::unique_ptr<raw_client, decltype(&raw_client_free)>;

// Connected and handshaken, or null after saying why on stderr.
inline RawPtr raw_connect(raw_transport transport, const testserver::TestServer& server) {
    std::string alpn;
    for (const std::string& protocol : core::generated_alpn_profile().protocols) {
        alpn.push_back(static_cast<char>(protocol.size()));
        alpn += protocol;
    }
    char error[512] = "";
    const std::string ca = server.ca_path().string();
    raw_client* client = raw_client_connect(
        transport, transport == RAW_QUIC ? server.quic_port() : server.tcp_port(), ca.c_str(),
        "localhost", reinterpret_cast<const unsigned char*>(alpn.data()),
        static_cast<unsigned>(alpn.size()), error, sizeof error);
    if (client == nullptr)
        std::fprintf(stderr, "reference client: %s\n", error);
    return RawPtr(client, raw_client_free);
}

}  // namespace quorvelin::bench
