/*
 * Sets up and runs the server end of one QUIC connection on ngtcp2, with an OpenSSL handle for
 * TLS. The header that accept parses from a first datagram is what create needs to build the
 * ngtcp2 connection, with the session itself as user data. From then on ngtcp2 calls the static
 * callbacks, which recover the session from that pointer and pass stream events on to events_. How
 * the connection ended is read back from last_error_.
 */
#include "quorvelin/core/transport/ngtcp2/tls_server_connection.hpp"

#include <openssl/ssl.h>

#include <format>
#include <utility>

namespace quorvelin::core::quic_crypto {

ngtcp2_callbacks TlsServerConnection::ngtcp2_callbacks_table() {
    ngtcp2_callbacks callbacks = shared_callbacks();
    callbacks.recv_client_initial = &TlsServerConnection::recv_client_initial;
    callbacks.recv_stream_data = &TlsServerConnection::recv_stream_data;
    callbacks.stream_open = &TlsServerConnection::stream_open;
    callbacks.stream_close = &TlsServerConnection::stream_close;
    callbacks.stream_reset = &TlsServerConnection::stream_reset;
    callbacks.acked_stream_data_offset = &TlsServerConnection::acked_stream_data_offset;
    callbacks.get_new_connection_id = &TlsServerConnection::new_connection_id;
    return callbacks;
}

std::expected<ngtcp2_pkt_hd, int> TlsServerConnection::accept(
    std::span<const std::uint8_t> datagram) {
    ngtcp2_pkt_hd header{};
    if (datagram.empty())
        return std::unexpected(NGTCP2_ERR_INVALID_ARGUMENT);
    // Only parses: no connection state exists yet, so a rejected datagram leaves nothing to undo.
    if (const int rv = ngtcp2_accept(&header, datagram.data(), datagram.size()); rv != 0)
        return std::unexpected(rv);
    // Version 1 is the only one whose Initial salt we know.
    if (header.version != NGTCP2_PROTO_VER_V1)
        return std::unexpected(NGTCP2_ERR_VERSION_NEGOTIATION);
    // The connection IDs are copies, but the header's token points into the datagram and is valid
    // only as long as that buffer.
    return header;
}

std::expected<std::unique_ptr<TlsServerConnection>, std::string> TlsServerConnection::create(
    SslPtr ssl, const ngtcp2_pkt_hd& header, const ngtcp2_cid& source_id,
    const runtime::SocketAddress& local, const runtime::SocketAddress& remote,
    const TlsServerConnectionSettings& settings, ServerStreamEvents& events, ngtcp2_tstamp now) {
    clear_openssl_errors();
    // Owned from the start, so each early return below also frees what was set up so far.
    std::unique_ptr<TlsServerConnection> self(new TlsServerConnection(events));
    if (!ssl)
        return std::unexpected(std::string("no SSL for the connection"));
    if (auto adopted = self->adopt_ssl(std::move(ssl)); !adopted)
        return std::unexpected(std::move(adopted.error()));
    // Goes through ssl_, because the argument was moved from just above.
    SSL_set_accept_state(self->ssl_.get());
    if (auto prepared = self->prepare_initial_suite(); !prepared)
        return std::unexpected(std::move(prepared.error()));
    self->original_dcid_ = header.dcid;
    // Must come before ngtcp2_conn_server_new, which is given path_.
    self->set_path(local, remote);
    ngtcp2_settings ngtcp2_settings = connection_settings(now, settings.handshake_timeout);
    // Every request is answered in the pass that read it, so an acknowledgement owed at once
    // rides on the reply; one held back for an eighth of the round trip goes alone, in a
    // datagram and a wake-up of its own.
    ngtcp2_settings.ack_thresh = 1;
    ngtcp2_transport_params params;
    // Fills in every field, so it has to run before the assignments below.
    ngtcp2_transport_params_default(&params);
    // Remote and local are seen from this side: the first limit covers streams the client opens,
    // the second those opened here.
    params.initial_max_stream_data_bidi_remote = settings.stream_window;
    params.initial_max_stream_data_bidi_local = settings.stream_window;
    params.initial_max_data = settings.connection_window;
    params.initial_max_streams_bidi = settings.max_streams;
    // Zero bars the client from opening unidirectional streams, so stream_open sees only
    // bidirectional ones.
    params.initial_max_streams_uni = 0;
    // The count is passed unscaled and ngtcp2 takes nanoseconds: 30 seconds must arrive as
    // 30000000000. Zero turns the idle timeout off.
    params.max_idle_timeout = static_cast<ngtcp2_duration>(settings.idle_timeout.count());
    // The client checks this against the destination ID of its first Initial and fails the
    // handshake if they differ.
    params.original_dcid = header.dcid;
    params.original_dcid_present = 1;
    // This token belongs to source_id; later connection IDs get their own in new_connection_id.
    if (!random_bytes(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN))
        return std::unexpected(std::string("no random bytes for the stateless reset token"));
    params.stateless_reset_token_present = 1;

    const ngtcp2_callbacks callbacks = ngtcp2_callbacks_table();
    ngtcp2_conn* conn = nullptr;
    // The client's source ID becomes our destination ID. The cast matters because a void pointer
    // keeps no type: user_data has to be read back as a QuicTlsSession pointer before going to the
    // derived class.
    if (const int rv = ngtcp2_conn_server_new(&conn, &header.scid, &source_id, &self->path_.path,
                                              header.version, &callbacks, &ngtcp2_settings, &params,
                                              nullptr, static_cast<QuicTlsSession*>(self.get()));
        rv != 0)
        return std::unexpected(std::format("ngtcp2_conn_server_new: {}", ngtcp2_strerror(rv)));
    self->conn_.reset(conn);
    if (auto published = self->publish_transport_params(); !published)
        return std::unexpected(std::move(published.error()));
    return self;
}

TlsServerConnection::~TlsServerConnection() = default;

// QUIC asks for at least three probe timeouts, so a PTO of 100 ms gives 300 ms. The result follows
// the current round-trip estimate.
ngtcp2_duration TlsServerConnection::closing_period() const {
    return 3 * ngtcp2_conn_get_pto(conn_.get());
}

// The two directions are shut separately, so reading can go on after the write side is reset, or
// stop with a different code.
void TlsServerConnection::reset_stream(std::int64_t stream_id, std::uint64_t code,
                                       bool stop_reading, std::uint64_t stop_code) {
    ngtcp2_conn_shutdown_stream_write(conn_.get(), 0, stream_id, code);
    if (stop_reading)
        ngtcp2_conn_shutdown_stream_read(conn_.get(), 0, stream_id, stop_code);
}

void TlsServerConnection::refuse_stream(std::int64_t stream_id, std::uint64_t code) {
    ngtcp2_conn_shutdown_stream(conn_.get(), 0, stream_id, code);
}

// Draining means the peer's close arrived; other endings give nullopt. The copied struct's reason
// still points into memory of conn_, so use it before the connection goes.
std::optional<ngtcp2_ccerr> TlsServerConnection::peer_close() const {
    if (last_error_ != NGTCP2_ERR_DRAINING)
        return std::nullopt;
    return *ngtcp2_conn_get_ccerr(conn_.get());
}

bool TlsServerConnection::timed_out() const {
    return last_error_ == NGTCP2_ERR_IDLE_CLOSE || last_error_ == NGTCP2_ERR_HANDSHAKE_TIMEOUT;
}

// ngtcp2's callbacks. `user_data` is the session this connection is.

int TlsServerConnection::recv_client_initial(ngtcp2_conn* /*conn*/, const ngtcp2_cid* dcid,
                                             void* user_data) {
    return of(user_data).install_initial_keys(*dcid, false);
}

// ngtcp2 delivers bytes in order, so the offset is dropped. The span is valid only during the
// call, and is empty when a FIN comes alone.
int TlsServerConnection::recv_stream_data(ngtcp2_conn* /*conn*/, std::uint32_t flags,
                                          std::int64_t stream_id, std::uint64_t /*offset*/,
                                          const std::uint8_t* data, std::size_t length,
                                          void* user_data, void* /*stream_user_data*/) {
    of(user_data).events_.stream_data(stream_id, std::span(data, length),
                                      (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
}

int TlsServerConnection::stream_open(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                     void* user_data) {
    of(user_data).events_.stream_opened(stream_id);
    return 0;
}

int TlsServerConnection::stream_close(ngtcp2_conn* /*conn*/, std::uint32_t flags,
                                      std::int64_t stream_id, std::uint64_t app_error_code,
                                      void* user_data, void* /*stream_user_data*/) {
    // Zero is a valid application code, so a missing code is passed as nullopt instead of 0.
    of(user_data).events_.stream_closed(stream_id,
                                        (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0
                                            ? std::optional(app_error_code)
                                            : std::nullopt);
    return 0;
}

int TlsServerConnection::stream_reset(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                      std::uint64_t /*final_size*/, std::uint64_t app_error_code,
                                      void* user_data, void* /*stream_user_data*/) {
    of(user_data).events_.stream_reset(stream_id, app_error_code);
    return 0;
}

// Acknowledgements come in order without overlap, so the lengths add up: 1000 then 500 means the
// first 1500 bytes are no longer needed for resending.
int TlsServerConnection::acked_stream_data_offset(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                                  std::uint64_t /*offset*/, std::uint64_t datalen,
                                                  void* user_data, void* /*stream_user_data*/) {
    of(user_data).events_.stream_acknowledged(stream_id, datalen);
    return 0;
}

int TlsServerConnection::new_connection_id(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid,
                                           std::uint8_t* token, std::size_t length,
                                           void* user_data) {
    cid->datalen = length;
    // The ID is announced only once both draws succeed; a failure makes ngtcp2 give up the
    // connection.
    if (!random_bytes(cid->data, length) || !random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN))
        return NGTCP2_ERR_CALLBACK_FAILURE;
    of(user_data).events_.connection_id_issued(*cid);
    return 0;
}

}  // namespace quorvelin::core::quic_crypto
