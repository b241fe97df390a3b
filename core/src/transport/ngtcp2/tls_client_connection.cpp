/*
 * Adds the client role to the shared QUIC and TLS session: it builds the connection, starts the
 * handshake, and turns ngtcp2's stream callbacks into calls on the owner's stream_data_ and
 * events_ handlers. create() sets up the SSL, the Initial suite, the path and the ngtcp2
 * connection in that order, since later steps use earlier ones. No packet is produced there;
 * ngtcp2 asks for the Initial keys and the ClientHello through client_initial. The handlers run
 * inside ngtcp2 calls, and one that is not set is skipped.
 */
#include "quorvelin/core/transport/ngtcp2/tls_client_connection.hpp"

#include <openssl/ssl.h>

#include <format>
#include <utility>

#include "quorvelin/core/tls/ssl_context_factory.hpp"

namespace quorvelin::core::quic_crypto {

namespace {

// Streams of each kind the server may have open at once.
constexpr std::uint64_t kPeerStreams = 4;
constexpr std::uint64_t kPeerStreamWindow = 1024;

// Long enough that the server's choice of its own IDs is never constrained by ours.
constexpr std::size_t kConnectionIdLength = 18;

// Empty when no random bytes are to be had, so that a predictable ID is never used.
std::optional<ngtcp2_cid> random_connection_id() {
    ngtcp2_cid cid{};
    cid.datalen = kConnectionIdLength;
    if (!random_bytes(cid.data, cid.datalen))
        return std::nullopt;
    return cid;
}

}  // namespace

// client_initial, recv_retry and version_negotiation each install Initial keys, from different
// connection IDs; the others report stream and handshake events.
ngtcp2_callbacks TlsClientConnection::ngtcp2_callbacks_table() {
    ngtcp2_callbacks callbacks = shared_callbacks();
    callbacks.client_initial = &TlsClientConnection::client_initial;
    callbacks.recv_stream_data = &TlsClientConnection::recv_stream_data;
    callbacks.recv_retry = &TlsClientConnection::recv_retry;
    callbacks.version_negotiation = &TlsClientConnection::version_negotiation;
    callbacks.stream_open = &TlsClientConnection::stream_open;
    callbacks.stream_close = &TlsClientConnection::stream_close;
    callbacks.stream_reset = &TlsClientConnection::stream_reset;
    callbacks.acked_stream_data_offset = &TlsClientConnection::acked_stream_data_offset;
    callbacks.extend_max_local_streams_bidi = &TlsClientConnection::extend_max_local_streams_bidi;
    callbacks.handshake_confirmed = &TlsClientConnection::handshake_confirmed_callback;
    return callbacks;
}

std::expected<std::unique_ptr<TlsClientConnection>, std::string> TlsClientConnection::create(
    SSL_CTX& context, std::string_view server_name, const runtime::SocketAddress& local,
    const runtime::SocketAddress& remote, const TlsClientConnectionSettings& settings,
    ngtcp2_tstamp now) {
    clear_openssl_errors();
    // The session lives on the heap because OpenSSL and ngtcp2 both store its address. An early
    // return below destroys it with whatever parts it has so far.
    std::unique_ptr<TlsClientConnection> self(new TlsClientConnection());
    SslPtr ssl(SSL_new(&context));
    if (!ssl)
        return std::unexpected(take_openssl_error("SSL_new"));
    if (auto named = set_verified_server_name(*ssl, server_name); !named)
        return std::unexpected(fmt_client_error(named.error()));
    if (auto adopted = self->adopt_ssl(std::move(ssl)); !adopted)
        return std::unexpected(std::move(adopted.error()));
    // SSL_do_handshake needs to know which side it plays; in the client role it opens with a
    // ClientHello.
    SSL_set_connect_state(self->ssl_.get());

    if (auto prepared = self->prepare_initial_suite(); !prepared)
        return std::unexpected(std::move(prepared.error()));

    // The server has not chosen an ID yet, so the client makes one up for it. client_initial
    // derives the first Initial keys from this dcid; scid is the ID by which the server addresses
    // us.
    const auto dcid = random_connection_id();
    const auto scid = random_connection_id();
    if (!dcid || !scid)
        return std::unexpected(std::string("no random bytes for the connection IDs"));
    self->set_path(local, remote);
    ngtcp2_settings ngtcp2_settings = connection_settings(now, settings.handshake_timeout);
    // A reply is acknowledged in the pass that read it: held back for an eighth of the round
    // trip, the acknowledgement goes alone all the same (the caller's next request comes
    // later than that), and costs a timer and a wake-up of its own.
    ngtcp2_settings.ack_thresh = 1;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // In these names "local" means the side that sends the parameters: bidi_local is the window of
    // streams this client opens, bidi_remote that of streams the server opens.
    params.initial_max_stream_data_bidi_local = settings.stream_window;
    params.initial_max_data = settings.connection_window;
    // The server has no reason to open a stream to a client: the few it may open are
    // refused, and the allowance given back as they close. A stream shows only once a
    // frame with data arrives, hence a little credit on each.
    params.initial_max_streams_bidi = kPeerStreams;
    params.initial_max_streams_uni = kPeerStreams;
    params.initial_max_stream_data_bidi_remote = kPeerStreamWindow;
    params.initial_max_stream_data_uni = kPeerStreamWindow;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(settings.idle_timeout.count());
    params.max_udp_payload_size = settings.max_udp_payload_size;

    const ngtcp2_callbacks callbacks = ngtcp2_callbacks_table();
    ngtcp2_conn* conn = nullptr;
    // The pointer is stored as a QuicTlsSession because ngtcp2 hands it back as void*, and a void*
    // must be cast back to the type it came from; the shared callbacks know only the base class.
    if (const int rv = ngtcp2_conn_client_new(
            &conn, &*dcid, &*scid, &self->path_.path, NGTCP2_PROTO_VER_V1, &callbacks,
            &ngtcp2_settings, &params, nullptr, static_cast<QuicTlsSession*>(self.get()));
        rv != 0)
        return std::unexpected(std::format("ngtcp2_conn_client_new: {}", ngtcp2_strerror(rv)));
    // From here conn_ owns the connection. The client publishes its parameters at once, since they
    // travel in the ClientHello, whereas a server waits for its Handshake keys.
    self->conn_.reset(conn);
    if (auto published = self->publish_transport_params(); !published)
        return std::unexpected(std::move(published.error()));
    return self;
}

TlsClientConnection::~TlsClientConnection() = default;

// Call this after sending what was written: ngtcp2 paces the following packets from this time.
void TlsClientConnection::sent(ngtcp2_tstamp now) {
    ngtcp2_conn_update_pkt_tx_time(conn_.get(), now);
}

// Abandons both directions of the stream with the given code, while shutdown_stream_write below
// gives up only the sending half and leaves reception open.
void TlsClientConnection::shutdown_stream(std::int64_t stream_id, std::uint64_t code) {
    static_cast<void>(ngtcp2_conn_shutdown_stream(conn_.get(), 0, stream_id, code));
}

void TlsClientConnection::shutdown_stream_write(std::int64_t stream_id, std::uint64_t code) {
    static_cast<void>(ngtcp2_conn_shutdown_stream_write(conn_.get(), 0, stream_id, code));
}

// Closing follows a close written by this side, draining one received from the peer.
bool TlsClientConnection::closing() const {
    return ngtcp2_conn_in_closing_period(conn_.get()) != 0;
}

bool TlsClientConnection::draining() const {
    return ngtcp2_conn_in_draining_period(conn_.get()) != 0;
}

// The reference points into the ngtcp2 connection, so it is valid only as long as this object. It
// describes the peer's close once draining() is true.
const ngtcp2_ccerr& TlsClientConnection::peer_close() const {
    return *ngtcp2_conn_get_ccerr(conn_.get());
}

// The smaller of the two sides' timeouts, where 0 means that a side sets none: 30 s and 10 s give
// 10 s, 30 s and 0 give 30 s, and 0 with 0 gives 0, no timeout at all.
std::chrono::nanoseconds TlsClientConnection::negotiated_idle_timeout() const {
    const ngtcp2_duration local =
        ngtcp2_conn_get_local_transport_params(conn_.get())->max_idle_timeout;
    const ngtcp2_transport_params* remote_params =
        ngtcp2_conn_get_remote_transport_params(conn_.get());
    // Before the server's parameters arrive there is no remote value, and the local one stands
    // alone.
    const ngtcp2_duration remote = remote_params == nullptr ? 0 : remote_params->max_idle_timeout;
    const ngtcp2_duration idle =
        local == 0 ? remote : (remote == 0 ? local : std::min(local, remote));
    // ngtcp2's duration is unsigned and can exceed what signed nanoseconds hold; without the cap a
    // huge value would turn negative.
    return std::chrono::nanoseconds(
        std::min<ngtcp2_duration>(idle, std::chrono::nanoseconds::max().count()));
}

// Useful only with an interval shorter than negotiated_idle_timeout(), or the connection ends
// before the first keep-alive is due.
void TlsClientConnection::keep_alive(std::chrono::nanoseconds interval) {
    ngtcp2_conn_set_keep_alive_timeout(conn_.get(), static_cast<ngtcp2_duration>(interval.count()));
}

// Later than handshake_completed(): a client's handshake is confirmed when the server signals that
// it has finished too.
bool TlsClientConnection::handshake_confirmed() const {
    return confirmed_;
}

// A refusal, for instance while an earlier update is still unconfirmed, leaves the connection
// usable, so it is returned without ended().
std::expected<void, std::string> TlsClientConnection::initiate_key_update(ngtcp2_tstamp now) {
    if (const int rv = ngtcp2_conn_initiate_key_update(conn_.get(), now); rv != 0)
        return std::unexpected(std::format("key update: {}", ngtcp2_strerror(rv)));
    return {};
}

// ngtcp2's callbacks. `user_data` is the session this connection is.

int TlsClientConnection::client_initial(ngtcp2_conn* conn, void* user_data) {
    // The keys come first because the ClientHello that advance_tls produces at the end leaves in
    // an Initial packet.
    TlsClientConnection& self = of(user_data);
    if (const int rv = self.install_initial_keys(*ngtcp2_conn_get_dcid(conn), false); rv != 0)
        return rv;
    auto retry = make_retry_aead_context(*self.initial_suite_);
    if (!retry) {
        self.fail(std::move(retry.error()));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The Retry context follows the same ownership rule as packet keys: ngtcp2 gets a view and
    // frees the context itself, so release() must follow at once or it would be freed twice.
    const ngtcp2_crypto_aead aead = self.initial_suite_->aead();
    const ngtcp2_crypto_aead_ctx retry_view = ngtcp2_view(**retry);
    ngtcp2_conn_set_retry_aead(conn, &aead, &retry_view);  // takes the context
    static_cast<void>(retry->release());
    // The precise error is reduced to a callback failure, but its text survives in failure_, which
    // keeps the first entry.
    return self.advance_tls() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int TlsClientConnection::recv_retry(ngtcp2_conn* /*conn*/, const ngtcp2_pkt_hd* header,
                                    void* user_data) {
    // After a Retry the client addresses the server by the ID the Retry came from, so the Initial
    // keys are derived again from that ID.
    return of(user_data).install_initial_keys(header->scid, false);
}

int TlsClientConnection::version_negotiation(ngtcp2_conn* /*conn*/, std::uint32_t version,
                                             const ngtcp2_cid* client_dcid, void* user_data) {
    // Version 1 is the only one offered, and the only one whose Initial salt we know.
    if (version != NGTCP2_PROTO_VER_V1)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    // Uses the separate slot for a negotiated version, leaving the Initial keys already in use
    // untouched.
    return of(user_data).install_initial_keys(*client_dcid, true);
}

int TlsClientConnection::recv_stream_data(ngtcp2_conn* /*conn*/, std::uint32_t flags,
                                          std::int64_t stream_id, std::uint64_t /*offset*/,
                                          const std::uint8_t* data, std::size_t length,
                                          void* user_data, void* /*stream_user_data*/) {
    // The bytes are valid only during the call, so the handler must copy what it keeps. Flow
    // control credit is not returned here: that takes a call to consumed(), without which the
    // server eventually has to stop. The last call may carry no bytes, just the end mark.
    TlsClientConnection& self = of(user_data);
    if (self.stream_data_)
        self.stream_data_(stream_id, std::span(data, length),
                          (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
}

int TlsClientConnection::stream_open(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                     void* user_data) {
    if (ConnectionEvents* events = of(user_data).events_)
        events->stream_opened_by_peer(stream_id);
    return 0;
}

int TlsClientConnection::stream_close(ngtcp2_conn* conn, std::uint32_t flags,
                                      std::int64_t stream_id, std::uint64_t app_error_code,
                                      void* user_data, void* /*stream_user_data*/) {
    // A refused stream of the server's makes room for its next one.
    if (!ngtcp2_conn_is_local_stream(conn, stream_id)) {
        // Bit 0x2 of a stream ID marks a one-way stream: the server's stream 3 gives back a
        // unidirectional slot, its stream 1 a bidirectional one. Streams of our own are skipped,
        // since their number is the server's to grant.
        if ((stream_id & 0x2) != 0)
            ngtcp2_conn_extend_max_streams_uni(conn, 1);
        else
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    // The code means something only when the flag is set; otherwise the handler gets an empty
    // optional and not a misleading 0.
    if (ConnectionEvents* events = of(user_data).events_)
        events->stream_closed(stream_id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0
                                             ? std::optional(app_error_code)
                                             : std::nullopt);
    return 0;
}

int TlsClientConnection::stream_reset(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                      std::uint64_t /*final_size*/, std::uint64_t app_error_code,
                                      void* user_data, void* /*stream_user_data*/) {
    // Only the server's sending half has ended here; stream_close reports the end of the whole
    // stream separately.
    if (ConnectionEvents* events = of(user_data).events_)
        events->stream_reset_by_peer(stream_id, app_error_code);
    return 0;
}

int TlsClientConnection::acked_stream_data_offset(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                                  std::uint64_t /*offset*/, std::uint64_t datalen,
                                                  void* user_data, void* /*stream_user_data*/) {
    // datalen counts newly acknowledged bytes, not a total. Up to that point ngtcp2 no longer
    // needs the buffers given to the stream writes, so their owner may free them.
    if (ConnectionEvents* events = of(user_data).events_)
        events->stream_data_acked(stream_id, datalen);
    return 0;
}

int TlsClientConnection::extend_max_local_streams_bidi(ngtcp2_conn* /*conn*/,
                                                       std::uint64_t /*max_streams*/,
                                                       void* user_data) {
    // The server has raised its limit, so an open_bidi_stream that failed for lack of streams can
    // be tried again.
    if (ConnectionEvents* events = of(user_data).events_)
        events->streams_allowed();
    return 0;
}

int TlsClientConnection::handshake_confirmed_callback(ngtcp2_conn* /*conn*/, void* user_data) {
    TlsClientConnection& self = of(user_data);
    // Set before the event, so that a handler asking handshake_confirmed() already gets true.
    self.confirmed_ = true;
    if (ConnectionEvents* events = self.events_)
        events->handshake_confirmed();
    return 0;
}

}  // namespace quorvelin::core::quic_crypto
