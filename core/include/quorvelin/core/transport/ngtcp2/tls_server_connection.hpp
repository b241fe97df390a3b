#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/core/transport/ngtcp2/quic_tls_session.hpp"
#include "quorvelin/core/transport/ngtcp2/tls_client_connection.hpp"
#include "quorvelin/runtime/socket_address.hpp"

// The server side of a QUIC connection on ngtcp2, its handshake OpenSSL's TLS 1.3 through
// the same glue as the client's. No I/O and no clock of its own; stream data it sends is
// the caller's, held by the caller until the peer acknowledges it.
namespace quorvelin::core::quic_crypto {

struct TlsServerConnectionSettings {
    std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
    // What the client may send ahead of our reads, per stream and in all.
    std::uint64_t stream_window = 1U << 20;
    std::uint64_t connection_window = 16U << 20;
    // Bidirectional streams the client may have open at once.
    std::uint64_t max_streams = 100;
};

// What happened to the connection's streams while it read; the caller acts on them.
class ServerStreamEvents {
  public:
    virtual void stream_opened(std::int64_t stream_id) = 0;
    virtual void stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                             bool fin) = 0;
    // The peer reset its sending part.
    virtual void stream_reset(std::int64_t stream_id, std::uint64_t code) = 0;
    // The peer acknowledged `length` more bytes of what was sent on the stream.
    virtual void stream_acknowledged(std::int64_t stream_id, std::uint64_t length) = 0;
    // ngtcp2 forgot the stream: both parts ended. It tells of a peer's STOP_SENDING only
    // here, as the stream's error code (the first one either side gave), when it has one.
    virtual void stream_closed(std::int64_t stream_id, std::optional<std::uint64_t> code) = 0;
    // A connection ID now routes to this connection.
    virtual void connection_id_issued(const ngtcp2_cid& id) = 0;

  protected:
    ~ServerStreamEvents() = default;
};

class TlsServerConnection : private QuicTlsSession {
  public:
    // Checks that `datagram` starts a connection (a client Initial we can take); the
    // header it decoded, or why not.
    static std::expected<ngtcp2_pkt_hd, int> accept(std::span<const std::uint8_t> datagram);

    // `ssl` is a fresh server SSL of a TLS 1.3 context; `header` the client's first
    // Initial as accept() decoded it; `source_id` this side's first connection ID.
    static std::expected<std::unique_ptr<TlsServerConnection>, std::string> create(
        SslPtr ssl, const ngtcp2_pkt_hd& header, const ngtcp2_cid& source_id,
        const runtime::SocketAddress& local, const runtime::SocketAddress& remote,
        const TlsServerConnectionSettings& settings, ServerStreamEvents& events, ngtcp2_tstamp now);

    TlsServerConnection(const TlsServerConnection&) = delete;
    TlsServerConnection& operator=(const TlsServerConnection&) = delete;
    ~TlsServerConnection();

    using QuicTlsSession::expiry;
    using QuicTlsSession::handle_expiry;
    using QuicTlsSession::read_datagram;
    using QuicTlsSession::write_close;
    using QuicTlsSession::write_datagram;
    using QuicTlsSession::write_stream;
    using QuicTlsSession::write_stream_vector;
    // How long a closed connection lingers to answer its peer's late packets.
    ngtcp2_duration closing_period() const;

    // RESET_STREAM with `code`; with `stop_reading` also STOP_SENDING with `stop_code`.
    void reset_stream(std::int64_t stream_id, std::uint64_t code, bool stop_reading = false,
                      std::uint64_t stop_code = 0);
    // STOP_SENDING and RESET_STREAM with `code`: a stream refused unread.
    void refuse_stream(std::int64_t stream_id, std::uint64_t code);
    using QuicTlsSession::consumed;
    using QuicTlsSession::open_bidi_stream;

    // The peer's CONNECTION_CLOSE, once it sent one.
    std::optional<ngtcp2_ccerr> peer_close() const;
    // Whether a datagram read so far carried handshake data: a first Initial that did not
    // (one that failed to decrypt) started nothing.
    bool handshake_started() const { return crypto_bytes_received_ > 0; }
    // Whether the connection ended in silence (idle or handshake timeout).
    bool timed_out() const;
    // The client's first destination ID, which routes its Initials until it learns ours.
    const ngtcp2_cid& original_destination() const { return original_dcid_; }

    using QuicTlsSession::failure;
    using QuicTlsSession::handshake_completed;
    using QuicTlsSession::max_datagram_size;
    using QuicTlsSession::negotiated_alpn;
    using QuicTlsSession::negotiated_group;

  private:
    explicit TlsServerConnection(ServerStreamEvents& events)
        : QuicTlsSession(Side::Server), events_(events) {}

    static TlsServerConnection& of(void* user_data) {
        return static_cast<TlsServerConnection&>(session_of(user_data));
    }
    static ngtcp2_callbacks ngtcp2_callbacks_table();

    static int recv_client_initial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void* user_data);
    static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                                std::uint64_t offset, const std::uint8_t* data, std::size_t length,
                                void* user_data, void* stream_user_data);
    static int stream_open(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data);
    static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                            std::uint64_t app_error_code, void* user_data, void* stream_user_data);
    static int stream_reset(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t final_size,
                            std::uint64_t app_error_code, void* user_data, void* stream_user_data);
    static int acked_stream_data_offset(ngtcp2_conn* conn, std::int64_t stream_id,
                                        std::uint64_t offset, std::uint64_t datalen,
                                        void* user_data, void* stream_user_data);
    static int new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token,
                                 std::size_t length, void* user_data);

    ServerStreamEvents& events_;
    ngtcp2_cid original_dcid_{};
};

}  // namespace quorvelin::core::quic_crypto
