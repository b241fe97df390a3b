#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/core/transport/ngtcp2/packet_protection.hpp"
#include "quorvelin/core/transport/ngtcp2/quic_tls_session.hpp"
#include "quorvelin/runtime/socket_address.hpp"

// A QUIC client connection on ngtcp2 whose handshake is OpenSSL's TLS 1.3 through the QUIC
// TLS callbacks: ngtcp2 carries the CRYPTO frames, OpenSSL reads and writes them, and every
// secret OpenSSL yields becomes packet protection keys installed in ngtcp2. No I/O and no
// clock of its own: its driver hands it datagrams and timestamps and sends what it writes.
namespace quorvelin::core::quic_crypto {

struct TlsClientConnectionSettings {
    // ngtcp2 gives up a handshake not done by then, as NGTCP2_ERR_HANDSHAKE_TIMEOUT.
    std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
    // What the server may send ahead of our reads, per stream and in all.
    std::uint64_t stream_window = 1U << 20;
    std::uint64_t connection_window = 16U << 20;
    // The largest datagram the server may send us (its transport parameter).
    std::uint64_t max_udp_payload_size = 65527;
};

// What a connection tells the engine above it besides stream data, from inside ngtcp2's
// calls: a handler must not call back into the connection.
class ConnectionEvents {
  public:
    virtual ~ConnectionEvents() = default;
    // The server opened a stream (or sent on one it opened).
    virtual void stream_opened_by_peer(std::int64_t /*stream_id*/) {}
    // ngtcp2 forgot the stream: both parts ended. `code` when an error code ended either.
    virtual void stream_closed(std::int64_t /*stream_id*/, std::optional<std::uint64_t> /*code*/) {}
    virtual void stream_reset_by_peer(std::int64_t /*stream_id*/, std::uint64_t /*code*/) {}
    // The server acknowledged `length` more bytes of the stream, in order from its start.
    virtual void stream_data_acked(std::int64_t /*stream_id*/, std::uint64_t /*length*/) {}
    // The server allows more streams.
    virtual void streams_allowed() {}
    virtual void handshake_confirmed() {}
};

class TlsClientConnection : private QuicTlsSession {
  public:
    // Bytes of one stream, in order; `fin` with the last.
    using StreamDataHandler =
        std::function<void(std::int64_t stream_id, std::span<const std::uint8_t>, bool fin)>;

    // `context` is a client context of TlsTransport::QuicTlsCallbacks; it may go once this
    // returns. `local` and `remote` are the datagram socket's two ends.
    static std::expected<std::unique_ptr<TlsClientConnection>, std::string> create(
        SSL_CTX& context, std::string_view server_name, const runtime::SocketAddress& local,
        const runtime::SocketAddress& remote, const TlsClientConnectionSettings& settings,
        ngtcp2_tstamp now);

    TlsClientConnection(const TlsClientConnection&) = delete;
    TlsClientConnection& operator=(const TlsClientConnection&) = delete;
    ~TlsClientConnection();

    using QuicTlsSession::expiry;
    using QuicTlsSession::handle_expiry;
    using QuicTlsSession::read_datagram;
    using QuicTlsSession::write_close;
    using QuicTlsSession::write_datagram;
    using QuicTlsSession::write_stream;

    // Moves both directions to the next key phase; fails until the handshake is confirmed
    // and while the previous update is unconfirmed.
    std::expected<void, std::string> initiate_key_update(ngtcp2_tstamp now);

    using QuicTlsSession::consumed;
    using QuicTlsSession::open_bidi_stream;
    void on_stream_data(StreamDataHandler handler) { stream_data_ = std::move(handler); }
    // Where the other events go; the caller keeps it alive while the connection lives.
    void on_events(ConnectionEvents* events) { events_ = events; }

    using QuicTlsSession::write_stream_vector;
    // After a batch of datagrams went out: ngtcp2 paces from here.
    void sent(ngtcp2_tstamp now);
    // Ends both parts of a stream with `code`, at once or after what is in flight.
    void shutdown_stream(std::int64_t stream_id, std::uint64_t code);
    void shutdown_stream_write(std::int64_t stream_id, std::uint64_t code);
    using QuicTlsSession::sent_alert;
    // Whether ngtcp2 has begun the close (ours) or the server's close was read.
    bool closing() const;
    bool draining() const;
    // The server's CONNECTION_CLOSE, once read.
    const ngtcp2_ccerr& peer_close() const;
    // The negotiated idle timeout (the smaller nonzero of both sides'); zero when none.
    std::chrono::nanoseconds negotiated_idle_timeout() const;
    // Keeps an idle connection alive with a PING after `interval` of silence.
    void keep_alive(std::chrono::nanoseconds interval);
    bool handshake_confirmed() const;

    using QuicTlsSession::failure;
    using QuicTlsSession::handshake_completed;
    using QuicTlsSession::max_datagram_size;
    using QuicTlsSession::negotiated_alpn;
    using QuicTlsSession::negotiated_group;

  private:
    TlsClientConnection() : QuicTlsSession(Side::Client) {}

    static TlsClientConnection& of(void* user_data) {
        return static_cast<TlsClientConnection&>(session_of(user_data));
    }
    static ngtcp2_callbacks ngtcp2_callbacks_table();

    static int client_initial(ngtcp2_conn* conn, void* user_data);
    static int recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* header, void* user_data);
    static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                                std::uint64_t offset, const std::uint8_t* data, std::size_t length,
                                void* user_data, void* stream_user_data);
    static int version_negotiation(ngtcp2_conn* conn, std::uint32_t version,
                                   const ngtcp2_cid* client_dcid, void* user_data);
    static int stream_open(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data);
    static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                            std::uint64_t app_error_code, void* user_data, void* stream_user_data);
    static int stream_reset(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t final_size,
                            std::uint64_t app_error_code, void* user_data, void* stream_user_data);
    static int acked_stream_data_offset(ngtcp2_conn* conn, std::int64_t stream_id,
                                        std::uint64_t offset, std::uint64_t datalen,
                                        void* user_data, void* stream_user_data);
    static int extend_max_local_streams_bidi(ngtcp2_conn* conn, std::uint64_t max_streams,
                                             void* user_data);
    static int handshake_confirmed_callback(ngtcp2_conn* conn, void* user_data);

    StreamDataHandler stream_data_;
    ConnectionEvents* events_ = nullptr;
    bool confirmed_ = false;
};

}  // namespace quorvelin::core::quic_crypto
