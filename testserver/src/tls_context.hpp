#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "quorvelin/testserver/certificates.hpp"
#include "quorvelin/testserver/event_log.hpp"
#include "quorvelin/testserver/fault.hpp"
#include "quorvelin/testserver/openssl_handles.hpp"

namespace quorvelin::testserver {

inline constexpr std::string_view kAlpn = "quorvelin/1";

// What the server decided for one connection when it first saw it.
struct ConnectionPlan {
    Transport transport;
    std::uint64_t id;
    ConnectionFault fault;
    // The ClientHello waits until the accept loop has set the connection up: OpenSSL
    // holds its lock through the handshake callbacks, so nothing can be set from there.
    bool hold_hello = false;
};

// Finds (or, for QUIC connections seen for the first time, creates) the plan of
// the connection an SSL object belongs to. Runs inside handshake callbacks.
using PlanLookup = std::function<ConnectionPlan*(SSL*)>;

// A TLS 1.3 server context with the fixed policy: X25519MLKEM768 only, ALPN
// "quorvelin/1", no session tickets. `lookup` must outlive the context.
std::expected<SslCtxPtr, std::string> make_server_context(const SSL_METHOD* method,
                                                          const CertificateSet& certificates,
                                                          const PlanLookup* lookup);

void attach_plan(SSL* ssl, ConnectionPlan* plan);
ConnectionPlan* attached_plan(SSL* ssl);

}  // namespace quorvelin::testserver
