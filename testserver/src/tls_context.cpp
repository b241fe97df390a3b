/*
 * Builds the TLS server context and steers each handshake by its connection's plan.
 * make_server_context fixes the protocol, key exchange, certificate and session policy, then
 * registers two callbacks that share the caller's lookup. OpenSSL runs on_client_hello first,
 * which lets the handshake proceed, pauses it or fails it, and select_alpn later, if the client
 * offered protocols. attach_plan and attached_plan keep a plan pointer on the SSL object itself.
 */
#include "tls_context.hpp"

#include <array>

namespace quorvelin::testserver {

namespace {

// ALPN wire form: one length byte, then that many characters, here 11 for "quorvelin/1". A new
// name needs a new length byte and array size; kWrongAlpn has no prefix because it is returned as
// pointer and length.
constexpr std::array<unsigned char, 12> kServerProtocols{11,  'q', 'u', 'o', 'r', 'v',
                                                         'e', 'l', 'i', 'n', '/', '1'};
constexpr std::string_view kWrongAlpn = "quorvelin/2";

ConnectionPlan* plan_of(SSL* ssl, void* arg) {
    const auto* lookup = static_cast<const PlanLookup*>(arg);
    return (*lookup)(ssl);
}

int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned int offered_length, void* arg) {
    const ConnectionPlan* plan = plan_of(ssl, arg);
    const AlpnFault fault = plan != nullptr ? plan->fault.alpn : AlpnFault::Normal;
    if (fault == AlpnFault::NoAlpn)
        return SSL_TLSEXT_ERR_NOACK;
    if (fault == AlpnFault::WrongAlpn) {
        *out = reinterpret_cast<const unsigned char*>(kWrongAlpn.data());
        *out_length = static_cast<unsigned char>(kWrongAlpn.size());
        return SSL_TLSEXT_ERR_OK;
    }
    unsigned char* selected = nullptr;
    const int result = SSL_select_next_proto(&selected, out_length, kServerProtocols.data(),
                                             kServerProtocols.size(), offered, offered_length);
    // Without an overlap SSL_select_next_proto still points `selected` at a fallback protocol, so
    // the return code has to decide, not the pointer.
    if (result != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

int on_client_hello(SSL* ssl, int* alert, void* arg) {
    const ConnectionPlan* plan = plan_of(ssl, arg);
    if (plan == nullptr)
        return SSL_CLIENT_HELLO_SUCCESS;
    // RETRY suspends the handshake, and this callback runs again on the next attempt. The hold is
    // tested before the fault, so no handshake fault acts until hold_hello is cleared.
    if (plan->hold_hello)
        return SSL_CLIENT_HELLO_RETRY;
    switch (plan->fault.handshake) {
        case HandshakeFault::Refuse:
            // A QUIC connection that fails this early may never get its close to the
            // peer; it is held here and closed from the accept loop instead.
            if (plan->transport == Transport::Quic)
                return SSL_CLIENT_HELLO_RETRY;
            *alert = SSL_AD_HANDSHAKE_FAILURE;
            return SSL_CLIENT_HELLO_ERROR;
        // Asked again on every event, so the handshake never moves on.
        case HandshakeFault::Stall:
            return SSL_CLIENT_HELLO_RETRY;
        case HandshakeFault::None:
            break;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

std::expected<SslCtxPtr, std::string> make_server_context(const SSL_METHOD* method,
                                                          const CertificateSet& certificates,
                                                          const PlanLookup* lookup) {
    SslCtxPtr context(SSL_CTX_new(method));
    if (!context)
        return std::unexpected(take_openssl_error("SSL_CTX_new failed"));
    SSL_CTX* ctx = context.get();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return std::unexpected(take_openssl_error("cannot restrict the context to TLS 1.3"));
    }
    if (SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768") != 1) {
        return std::unexpected(take_openssl_error("X25519MLKEM768 is not available"));
    }
    if (SSL_CTX_use_certificate(ctx, certificates.server_certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, certificates.server_key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        return std::unexpected(take_openssl_error("cannot install the server certificate"));
    }
    // Under TLS 1.3 SSL_OP_NO_TICKET alone still sends stateful tickets; the count of zero is what
    // stops them.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Lets a write return after part of the data, and be retried with the same bytes at another
    // address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const auto arg = const_cast<PlanLookup*>(lookup);
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, arg);
    SSL_CTX_set_client_hello_cb(ctx, on_client_hello, arg);
    return context;
}

// Stores only the pointer, in slot 0, which SSL_set_app_data also uses, so the plan must outlive
// its last use through attached_plan.
void attach_plan(SSL* ssl, ConnectionPlan* plan) {
    SSL_set_ex_data(ssl, 0, plan);
}

ConnectionPlan* attached_plan(SSL* ssl) {
    return static_cast<ConnectionPlan*>(SSL_get_ex_data(ssl, 0));
}

}  // namespace quorvelin::testserver
