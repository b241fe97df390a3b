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
};

// How many bytes of a stream's data a write took, and the datagram it wrote (0: none).
struct StreamWrite {
    std::size_t datagram_length = 0;
    std::size_t taken = 0;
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

    // One received datagram. A failure ends the connection: write_close() sends its close.
    std::expected<void, std::string> read_datagram(std::span<const std::uint8_t> datagram,
                                                   ngtcp2_tstamp now);
    // The next datagram to send into `out` (at least max_datagram_size() bytes); 0 when
    // nothing is due.
    std::expected<std::size_t, std::string> write_datagram(std::span<std::uint8_t> out,
                                                           ngtcp2_tstamp now);
    // Stream data, sent from `data` in place: ngtcp2 keeps pointing at it until the server
    // acknowledges it, so it must stay until then.
    std::expected<StreamWrite, std::string> write_stream(std::span<std::uint8_t> out,
                                                         std::int64_t stream_id,
                                                         std::span<const std::uint8_t> data,
                                                         bool fin, ngtcp2_tstamp now);
    // The CONNECTION_CLOSE of a failed or closing connection: after a failure, the error
    // it ended with (a TLS alert as its transport error); otherwise `application_code`.
    std::expected<std::size_t, std::string> write_close(std::span<std::uint8_t> out,
                                                        std::uint64_t application_code,
                                                        std::string_view reason, ngtcp2_tstamp now);
    // When handle_expiry is due next.
    ngtcp2_tstamp expiry() const;
    std::expected<void, std::string> handle_expiry(ngtcp2_tstamp now);

    // Moves both directions to the next key phase; fails until the handshake is confirmed
    // and while the previous update is unconfirmed.
    std::expected<void, std::string> initiate_key_update(ngtcp2_tstamp now);

    // A new bidirectional stream; fails while the server's limit allows none.
    std::expected<std::int64_t, std::string> open_bidi_stream();
    // Grants the server credit for `length` bytes of `stream_id` the caller has consumed.
    void consumed(std::int64_t stream_id, std::size_t length);
    void on_stream_data(StreamDataHandler handler) { stream_data_ = std::move(handler); }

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

    StreamDataHandler stream_data_;
    ngtcp2_path_storage path_{};
};

}  // namespace quorvelin::core::quic_crypto
