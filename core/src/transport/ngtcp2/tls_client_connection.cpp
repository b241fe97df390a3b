#include "quorvelin/core/transport/ngtcp2/tls_client_connection.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <time.h>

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

bool random_bytes(std::uint8_t* into, std::size_t length) {
    if (RAND_bytes(into, static_cast<int>(length)) == 1)
        return true;
    clear_openssl_errors();
    return false;
}

std::optional<ngtcp2_cid> random_connection_id() {
    ngtcp2_cid cid{};
    cid.datalen = kConnectionIdLength;
    if (!random_bytes(cid.data, cid.datalen))
        return std::nullopt;
    return cid;
}

std::optional<ngtcp2_encryption_level> level_of(std::uint32_t protection_level) {
    switch (protection_level) {
        case OSSL_RECORD_PROTECTION_LEVEL_EARLY:
            return NGTCP2_ENCRYPTION_LEVEL_0RTT;
        case OSSL_RECORD_PROTECTION_LEVEL_HANDSHAKE:
            return NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE;
        case OSSL_RECORD_PROTECTION_LEVEL_APPLICATION:
            return NGTCP2_ENCRYPTION_LEVEL_1RTT;
        default:
            return std::nullopt;  // Initial secrets come from the connection ID, not TLS
    }
}

// Keys ngtcp2 has not taken yet; on a successful install ngtcp2 owns them, and its delete
// callbacks free them.
struct KeyViews {
    ngtcp2_crypto_aead_ctx aead;
    ngtcp2_crypto_cipher_ctx hp;
    explicit KeyViews(DirectionKeys& keys)
        : aead(ngtcp2_view(*keys.aead)), hp(ngtcp2_view(*keys.hp)) {}
};

void hand_over(DirectionKeys& keys) {
    static_cast<void>(keys.aead.release());
    static_cast<void>(keys.hp.release());
}

std::string closed_text(const ngtcp2_ccerr& error, bool local) {
    const std::string_view reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    return std::format("connection closed {} with {} error code {}{}{}",
                       local ? "locally" : "by peer",
                       error.type == NGTCP2_CCERR_TYPE_APPLICATION ? "application" : "transport",
                       error.error_code, reason.empty() ? "" : ": ", reason);
}

void random_callback(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx* /*ctx*/) {
    // ngtcp2 takes these for what needs no secrecy (packet number skips and the like); it
    // cannot be told of a failure, so zeros stand in.
    if (!random_bytes(dest, length))
        std::fill_n(dest, length, std::uint8_t{0});
}

int new_connection_id_callback(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, std::uint8_t* token,
                               std::size_t length, void* /*user_data*/) {
    cid->datalen = length;
    if (!random_bytes(cid->data, length) || !random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN))
        return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

int path_challenge_callback(ngtcp2_conn* /*conn*/, std::uint8_t* data, void* /*user_data*/) {
    return random_bytes(data, NGTCP2_PATH_CHALLENGE_DATALEN) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

}  // namespace

ngtcp2_tstamp ngtcp2_now() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ngtcp2_tstamp>(now.tv_sec) * NGTCP2_SECONDS +
           static_cast<ngtcp2_tstamp>(now.tv_nsec);
}

// OSSL_DISPATCH carries every function as void(*)(void); OpenSSL casts each back by its id.
#define QUORVELIN_DISPATCH(id, function)           \
    OSSL_DISPATCH {                                \
        id, reinterpret_cast<void (*)()>(function) \
    }  // NOLINT

const OSSL_DISPATCH TlsClientConnection::kTlsCallbacks[] = {
    QUORVELIN_DISPATCH(OSSL_FUNC_SSL_QUIC_TLS_CRYPTO_SEND, &TlsClientConnection::crypto_send),
    QUORVELIN_DISPATCH(OSSL_FUNC_SSL_QUIC_TLS_CRYPTO_RECV_RCD,
                       &TlsClientConnection::crypto_receive_record),
    QUORVELIN_DISPATCH(OSSL_FUNC_SSL_QUIC_TLS_CRYPTO_RELEASE_RCD,
                       &TlsClientConnection::crypto_release_record),
    QUORVELIN_DISPATCH(OSSL_FUNC_SSL_QUIC_TLS_YIELD_SECRET, &TlsClientConnection::yield_secret),
    QUORVELIN_DISPATCH(OSSL_FUNC_SSL_QUIC_TLS_GOT_TRANSPORT_PARAMS,
                       &TlsClientConnection::got_transport_params),
    QUORVELIN_DISPATCH(OSSL_FUNC_SSL_QUIC_TLS_ALERT, &TlsClientConnection::alert),
    OSSL_DISPATCH_END,
};

#undef QUORVELIN_DISPATCH

ngtcp2_callbacks TlsClientConnection::ngtcp2_callbacks_table() {
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = &TlsClientConnection::client_initial;
    callbacks.recv_crypto_data = &TlsClientConnection::recv_crypto_data;
    callbacks.encrypt = &encrypt_callback;
    callbacks.decrypt = &decrypt_callback;
    callbacks.hp_mask = &hp_mask_callback;
    callbacks.recv_stream_data = &TlsClientConnection::recv_stream_data;
    callbacks.recv_retry = &TlsClientConnection::recv_retry;
    callbacks.rand = &random_callback;
    callbacks.get_new_connection_id = &new_connection_id_callback;
    callbacks.update_key = &TlsClientConnection::update_key_callback;
    callbacks.delete_crypto_aead_ctx = &delete_aead_ctx_callback;
    callbacks.delete_crypto_cipher_ctx = &delete_cipher_ctx_callback;
    callbacks.get_path_challenge_data = &path_challenge_callback;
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
    std::unique_ptr<TlsClientConnection> self(new TlsClientConnection());
    self->ssl_.reset(SSL_new(&context));
    if (!self->ssl_)
        return std::unexpected(take_openssl_error("SSL_new"));
    if (auto named = set_verified_server_name(*self->ssl_, server_name); !named)
        return std::unexpected(fmt_client_error(named.error()));
    if (SSL_set_quic_tls_cbs(self->ssl_.get(), kTlsCallbacks, self.get()) != 1)
        return std::unexpected(take_openssl_error("SSL_set_quic_tls_cbs"));
    SSL_set_connect_state(self->ssl_.get());

    auto initial = PacketCipherSuite::fetch(CipherSuite::Aes128Gcm);
    if (!initial)
        return std::unexpected(std::move(initial.error()));
    self->initial_suite_.emplace(std::move(*initial));

    const auto dcid = random_connection_id();
    const auto scid = random_connection_id();
    if (!dcid || !scid)
        return std::unexpected(std::string("no random bytes for the connection IDs"));
    ngtcp2_path_storage_init(&self->path_, local.native(), local.native_length(), remote.native(),
                             remote.native_length(), nullptr);

    ngtcp2_settings ngtcp2_settings;
    ngtcp2_settings_default(&ngtcp2_settings);
    ngtcp2_settings.initial_ts = now;
    ngtcp2_settings.handshake_timeout =
        static_cast<ngtcp2_duration>(settings.handshake_timeout.count());
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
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
    if (const int rv =
            ngtcp2_conn_client_new(&conn, &*dcid, &*scid, &self->path_.path, NGTCP2_PROTO_VER_V1,
                                   &callbacks, &ngtcp2_settings, &params, nullptr, self.get());
        rv != 0)
        return std::unexpected(std::format("ngtcp2_conn_client_new: {}", ngtcp2_strerror(rv)));
    self->conn_.reset(conn);

    self->local_transport_params_.resize(256);
    const ngtcp2_ssize encoded = ngtcp2_conn_encode_local_transport_params(
        conn, self->local_transport_params_.data(), self->local_transport_params_.size());
    if (encoded < 0)
        return std::unexpected(
            std::format("encoding the transport parameters: {}", ngtcp2_strerror(encoded)));
    self->local_transport_params_.resize(static_cast<std::size_t>(encoded));
    if (SSL_set_quic_tls_transport_params(self->ssl_.get(), self->local_transport_params_.data(),
                                          self->local_transport_params_.size()) != 1)
        return std::unexpected(take_openssl_error("SSL_set_quic_tls_transport_params"));
    return self;
}

TlsClientConnection::~TlsClientConnection() {
    ssl_.reset();
    conn_.reset();
}

std::expected<void, std::string> TlsClientConnection::read_datagram(
    std::span<const std::uint8_t> datagram, ngtcp2_tstamp now) {
    if (failure_)
        return std::unexpected(*failure_);
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn_.get(), &path_.path, &info, datagram.data(),
                                        datagram.size(), now);
    if (rv == 0)
        return {};
    last_error_ = rv;
    if (rv == NGTCP2_ERR_DRAINING)
        fail(closed_text(*ngtcp2_conn_get_ccerr(conn_.get()), false));
    else
        fail(std::format("QUIC connection failed: {}", ngtcp2_strerror(rv)));
    return std::unexpected(*failure_);
}

std::expected<std::size_t, std::string> TlsClientConnection::write_datagram(
    std::span<std::uint8_t> out, ngtcp2_tstamp now) {
    if (failure_)
        return std::unexpected(*failure_);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize written =
        ngtcp2_conn_write_pkt(conn_.get(), &path_.path, &info, out.data(), out.size(), now);
    if (written >= 0)
        return static_cast<std::size_t>(written);
    last_error_ = static_cast<int>(written);
    fail(std::format("QUIC connection failed: {}", ngtcp2_strerror(last_error_)));
    return std::unexpected(*failure_);
}

std::expected<StreamWrite, std::string> TlsClientConnection::write_stream(
    std::span<std::uint8_t> out, std::int64_t stream_id, std::span<const std::uint8_t> data,
    bool fin, ngtcp2_tstamp now) {
    if (failure_)
        return std::unexpected(*failure_);
    ngtcp2_pkt_info info{};
    // ngtcp2 only reads through the vector, and keeps it until acknowledged.
    ngtcp2_vec vector{const_cast<std::uint8_t*>(data.data()), data.size()};  // NOLINT
    ngtcp2_ssize taken = -1;
    const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
        conn_.get(), &path_.path, &info, out.data(), out.size(), &taken,
        fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0, stream_id, &vector, 1, now);
    if (written >= 0)
        return StreamWrite{static_cast<std::size_t>(written),
                           taken < 0 ? 0 : static_cast<std::size_t>(taken)};
    switch (written) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            return StreamWrite{};
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
            return std::unexpected(std::format("stream {}: {}", stream_id,
                                               ngtcp2_strerror(static_cast<int>(written))));
        default:
            last_error_ = static_cast<int>(written);
            fail(std::format("QUIC connection failed: {}", ngtcp2_strerror(last_error_)));
            return std::unexpected(*failure_);
    }
}

std::expected<StreamVectorWrite, std::string> TlsClientConnection::write_stream_vector(
    std::span<std::uint8_t> out, std::int64_t stream_id, std::span<const ngtcp2_vec> data,
    bool more, ngtcp2_tstamp now) {
    if (failure_)
        return std::unexpected(*failure_);
    ngtcp2_ssize taken = -1;
    const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
        conn_.get(), &path_.path, &write_info_, out.data(), out.size(), &taken,
        more ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0, stream_id, data.data(), data.size(), now);
    const std::size_t carried = taken < 0 ? 0 : static_cast<std::size_t>(taken);
    if (written >= 0)
        return StreamVectorWrite{StreamWriteState::Packet, static_cast<std::size_t>(written),
                                 carried};
    switch (written) {
        case NGTCP2_ERR_WRITE_MORE:
            return StreamVectorWrite{StreamWriteState::More, 0, carried};
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            return StreamVectorWrite{StreamWriteState::Blocked, 0, 0};
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
            return StreamVectorWrite{StreamWriteState::Shut, 0, 0};
        default:
            last_error_ = static_cast<int>(written);
            fail(std::format("QUIC connection failed: {}", ngtcp2_strerror(last_error_)));
            return std::unexpected(*failure_);
    }
}

void TlsClientConnection::sent(ngtcp2_tstamp now) {
    ngtcp2_conn_update_pkt_tx_time(conn_.get(), now);
}

void TlsClientConnection::shutdown_stream(std::int64_t stream_id, std::uint64_t code) {
    static_cast<void>(ngtcp2_conn_shutdown_stream(conn_.get(), 0, stream_id, code));
}

void TlsClientConnection::shutdown_stream_write(std::int64_t stream_id, std::uint64_t code) {
    static_cast<void>(ngtcp2_conn_shutdown_stream_write(conn_.get(), 0, stream_id, code));
}

bool TlsClientConnection::closing() const {
    return ngtcp2_conn_in_closing_period(conn_.get()) != 0;
}

bool TlsClientConnection::draining() const {
    return ngtcp2_conn_in_draining_period(conn_.get()) != 0;
}

const ngtcp2_ccerr& TlsClientConnection::peer_close() const {
    return *ngtcp2_conn_get_ccerr(conn_.get());
}

std::chrono::nanoseconds TlsClientConnection::negotiated_idle_timeout() const {
    const ngtcp2_duration local =
        ngtcp2_conn_get_local_transport_params(conn_.get())->max_idle_timeout;
    const ngtcp2_transport_params* remote_params =
        ngtcp2_conn_get_remote_transport_params(conn_.get());
    const ngtcp2_duration remote = remote_params == nullptr ? 0 : remote_params->max_idle_timeout;
    const ngtcp2_duration idle =
        local == 0 ? remote : (remote == 0 ? local : std::min(local, remote));
    return std::chrono::nanoseconds(
        std::min<ngtcp2_duration>(idle, std::chrono::nanoseconds::max().count()));
}

void TlsClientConnection::keep_alive(std::chrono::nanoseconds interval) {
    ngtcp2_conn_set_keep_alive_timeout(conn_.get(), static_cast<ngtcp2_duration>(interval.count()));
}

bool TlsClientConnection::handshake_confirmed() const {
    return confirmed_;
}

std::expected<std::size_t, std::string> TlsClientConnection::write_close(
    std::span<std::uint8_t> out, std::uint64_t application_code, std::string_view reason,
    ngtcp2_tstamp now) {
    // The peer closed, or the connection ended silently: nothing is owed.
    if (last_error_ == NGTCP2_ERR_DRAINING || last_error_ == NGTCP2_ERR_IDLE_CLOSE ||
        last_error_ == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
        return 0;
    ngtcp2_ccerr error;
    ngtcp2_ccerr_default(&error);
    if (last_error_ == NGTCP2_ERR_CRYPTO && ngtcp2_conn_get_tls_alert(conn_.get()) != 0)
        ngtcp2_ccerr_set_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
    else if (last_error_ != 0)
        ngtcp2_ccerr_set_liberr(&error, last_error_, nullptr, 0);
    else
        ngtcp2_ccerr_set_application_error(&error, application_code,
                                           reinterpret_cast<const std::uint8_t*>(reason.data()),
                                           reason.size());
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
        conn_.get(), &path_.path, &info, out.data(), out.size(), &error, now);
    if (written < 0)
        return std::unexpected(
            std::format("writing the close: {}", ngtcp2_strerror(static_cast<int>(written))));
    if (!failure_)
        fail(closed_text(error, true));
    return static_cast<std::size_t>(written);
}

ngtcp2_tstamp TlsClientConnection::expiry() const {
    return ngtcp2_conn_get_expiry(conn_.get());
}

std::expected<void, std::string> TlsClientConnection::handle_expiry(ngtcp2_tstamp now) {
    if (failure_)
        return std::unexpected(*failure_);
    const int rv = ngtcp2_conn_handle_expiry(conn_.get(), now);
    if (rv == 0)
        return {};
    last_error_ = rv;
    switch (rv) {
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            fail("QUIC handshake timed out");
            break;
        case NGTCP2_ERR_IDLE_CLOSE:
            fail("connection ended by its idle timeout");
            break;
        default:
            fail(std::format("QUIC connection failed: {}", ngtcp2_strerror(rv)));
            break;
    }
    return std::unexpected(*failure_);
}

std::expected<void, std::string> TlsClientConnection::initiate_key_update(ngtcp2_tstamp now) {
    if (const int rv = ngtcp2_conn_initiate_key_update(conn_.get(), now); rv != 0)
        return std::unexpected(std::format("key update: {}", ngtcp2_strerror(rv)));
    return {};
}

std::expected<std::int64_t, std::string> TlsClientConnection::open_bidi_stream() {
    std::int64_t id = -1;
    if (const int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr); rv != 0)
        return std::unexpected(std::format("opening a stream: {}", ngtcp2_strerror(rv)));
    return id;
}

void TlsClientConnection::consumed(std::int64_t stream_id, std::size_t length) {
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), stream_id, length);
    ngtcp2_conn_extend_max_offset(conn_.get(), length);
}

bool TlsClientConnection::handshake_completed() const {
    return ngtcp2_conn_get_handshake_completed(conn_.get()) != 0;
}

std::vector<std::uint8_t> TlsClientConnection::negotiated_alpn() const {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &data, &length);
    if (data == nullptr)
        return {};
    return {data, data + length};
}

std::string TlsClientConnection::negotiated_group() const {
    const char* name = SSL_get0_group_name(ssl_.get());
    return name == nullptr ? std::string() : std::string(name);
}

std::size_t TlsClientConnection::max_datagram_size() const {
    return ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get());
}

void TlsClientConnection::fail(std::string text) {
    if (!failure_)
        failure_ = std::move(text);
}

std::string TlsClientConnection::handshake_failure_text() {
    std::string text = take_openssl_error("QUIC handshake failed");
    // A refused server certificate shows only as the alert this side sent: say why.
    if (const long verified = SSL_get_verify_result(ssl_.get()); verified != X509_V_OK)
        text += std::format(" (certificate verify failed: {})",
                            X509_verify_cert_error_string(verified));
    return text;
}

int TlsClientConnection::advance_tls() {
    SSL* ssl = ssl_.get();
    clear_openssl_errors();
    if (!handshake_completed()) {
        const int result = SSL_do_handshake(ssl);
        if (result <= 0) {
            const int error = SSL_get_error(ssl, result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                return 0;
            fail(handshake_failure_text());
            const int tls_error = ngtcp2_conn_get_tls_error(conn_.get());
            return tls_error != 0 ? tls_error : NGTCP2_ERR_CRYPTO;
        }
        ngtcp2_conn_tls_handshake_completed(conn_.get());
    }
    // After the handshake, CRYPTO data are post-handshake messages: a read takes them.
    std::uint8_t unused = 0;
    std::size_t read = 0;
    if (const int result = SSL_read_ex(ssl, &unused, 0, &read); result != 1) {
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return 0;
        fail(take_openssl_error("TLS after the QUIC handshake failed"));
        return NGTCP2_ERR_CRYPTO;
    }
    return 0;
}

int TlsClientConnection::install_initial_keys(const ngtcp2_cid& destination_connection_id,
                                              bool for_version) {
    auto keys = make_client_initial_keys(
        *initial_suite_,
        std::span(destination_connection_id.data, destination_connection_id.datalen));
    if (!keys) {
        fail(std::move(keys.error()));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    KeyViews open(keys->open);
    KeyViews seal(keys->seal);
    ngtcp2_conn* conn = conn_.get();
    int rv = 0;
    if (for_version) {
        rv = ngtcp2_conn_install_vneg_initial_key(conn, NGTCP2_PROTO_VER_V1, &open.aead,
                                                  keys->open.iv.data(), &open.hp, &seal.aead,
                                                  keys->seal.iv.data(), &seal.hp, kPacketIvLength);
    } else {
        const ngtcp2_crypto_ctx context = initial_suite_->crypto_ctx();
        ngtcp2_conn_set_initial_crypto_ctx(conn, &context);
        rv = ngtcp2_conn_install_initial_key(conn, &open.aead, keys->open.iv.data(), &open.hp,
                                             &seal.aead, keys->seal.iv.data(), &seal.hp,
                                             kPacketIvLength);
    }
    if (rv != 0) {
        fail(std::format("installing the Initial keys: {}", ngtcp2_strerror(rv)));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    hand_over(keys->open);
    hand_over(keys->seal);
    return 0;
}

bool TlsClientConnection::install_secret(ngtcp2_encryption_level level, bool write,
                                         std::span<const std::uint8_t> secret) {
    ngtcp2_conn* conn = conn_.get();
    if (!suite_) {
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
        const auto suite = cipher == nullptr
                               ? std::nullopt
                               : cipher_suite_from_tls(SSL_CIPHER_get_protocol_id(cipher));
        if (!suite) {
            fail("QUIC handshake failed: the negotiated cipher suite cannot protect QUIC packets");
            return false;
        }
        auto fetched = PacketCipherSuite::fetch(*suite);
        if (!fetched) {
            fail(std::move(fetched.error()));
            return false;
        }
        suite_.emplace(std::move(*fetched));
        const ngtcp2_crypto_ctx context = suite_->crypto_ctx();
        ngtcp2_conn_set_crypto_ctx(conn, &context);
        ngtcp2_conn_set_0rtt_crypto_ctx(conn, &context);
    }
    auto keys =
        make_direction_keys(*suite_, secret, write ? AeadDirection::Seal : AeadDirection::Open);
    if (!keys) {
        fail(std::move(keys.error()));
        return false;
    }
    KeyViews views(*keys);
    const std::uint8_t* iv = keys->iv.data();
    int rv = NGTCP2_ERR_CALLBACK_FAILURE;
    switch (level) {
        case NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE:
            rv = write ? ngtcp2_conn_install_tx_handshake_key(conn, &views.aead, iv,
                                                              kPacketIvLength, &views.hp)
                       : ngtcp2_conn_install_rx_handshake_key(conn, &views.aead, iv,
                                                              kPacketIvLength, &views.hp);
            break;
        case NGTCP2_ENCRYPTION_LEVEL_1RTT:
            rv = write ? ngtcp2_conn_install_tx_key(conn, secret.data(), secret.size(), &views.aead,
                                                    iv, kPacketIvLength, &views.hp)
                       : ngtcp2_conn_install_rx_key(conn, secret.data(), secret.size(), &views.aead,
                                                    iv, kPacketIvLength, &views.hp);
            break;
        case NGTCP2_ENCRYPTION_LEVEL_0RTT:
            // A client only ever sends early data; it never has it to read.
            if (!write)
                return true;
            rv = ngtcp2_conn_install_0rtt_key(conn, &views.aead, iv, kPacketIvLength, &views.hp);
            break;
        case NGTCP2_ENCRYPTION_LEVEL_INITIAL:
            break;
    }
    if (rv != 0) {
        fail(std::format("installing packet keys: {}", ngtcp2_strerror(rv)));
        return false;
    }
    hand_over(*keys);
    return true;
}

// OpenSSL's callbacks. `arg` is the connection; a failure (0) ends the handshake.

int TlsClientConnection::crypto_send(SSL* /*ssl*/, const unsigned char* buf, std::size_t length,
                                     std::size_t* consumed, void* arg) {
    TlsClientConnection& self = of(arg);
    // ngtcp2 copies the bytes.
    if (const int rv =
            ngtcp2_conn_submit_crypto_data(self.conn_.get(), self.tx_level_, buf, length);
        rv != 0) {
        ngtcp2_conn_set_tls_error(self.conn_.get(), rv);
        self.fail(std::format("sending handshake data: {}", ngtcp2_strerror(rv)));
        return 0;
    }
    *consumed = length;
    return 1;
}

int TlsClientConnection::crypto_receive_record(SSL* /*ssl*/, const unsigned char** buf,
                                               std::size_t* length, void* arg) {
    TlsClientConnection& self = of(arg);
    // OpenSSL holds one record at a time, released before it asks for the next.
    if (self.records_handed_ > 0 || self.crypto_records_.empty()) {
        *buf = nullptr;
        *length = 0;
        return 1;
    }
    *buf = self.crypto_records_.front().data();
    *length = self.crypto_records_.front().size();
    self.records_handed_ = 1;
    return 1;
}

int TlsClientConnection::crypto_release_record(SSL* /*ssl*/, std::size_t /*length*/, void* arg) {
    TlsClientConnection& self = of(arg);
    if (self.records_handed_ > 0 && !self.crypto_records_.empty()) {
        self.crypto_records_.pop_front();
        self.records_handed_ = 0;
    }
    return 1;
}

int TlsClientConnection::yield_secret(SSL* /*ssl*/, std::uint32_t protection_level, int direction,
                                      const unsigned char* secret, std::size_t length, void* arg) {
    TlsClientConnection& self = of(arg);
    const auto level = level_of(protection_level);
    if (!level) {
        self.fail("QUIC handshake failed: a secret of no QUIC encryption level");
        return 0;
    }
    const bool write = direction == 1;
    if (!self.install_secret(*level, write, std::span(secret, length)))
        return 0;
    if (write)
        self.tx_level_ = *level;
    return 1;
}

int TlsClientConnection::got_transport_params(SSL* /*ssl*/, const unsigned char* params,
                                              std::size_t length, void* arg) {
    TlsClientConnection& self = of(arg);
    if (const int rv =
            ngtcp2_conn_decode_and_set_remote_transport_params(self.conn_.get(), params, length);
        rv != 0) {
        ngtcp2_conn_set_tls_error(self.conn_.get(), rv);
        self.fail(std::format("QUIC handshake failed: the server's transport parameters: {}",
                              ngtcp2_strerror(rv)));
        return 0;
    }
    return 1;
}

int TlsClientConnection::alert(SSL* /*ssl*/, unsigned char code, void* arg) {
    TlsClientConnection& self = of(arg);
    self.alert_ = code;
    ngtcp2_conn_set_tls_alert(self.conn_.get(), code);
    return 1;
}

// ngtcp2's callbacks. `user_data` is the connection.

int TlsClientConnection::client_initial(ngtcp2_conn* conn, void* user_data) {
    TlsClientConnection& self = of(user_data);
    if (const int rv = self.install_initial_keys(*ngtcp2_conn_get_dcid(conn), false); rv != 0)
        return rv;
    auto retry = make_retry_aead_context(*self.initial_suite_);
    if (!retry) {
        self.fail(std::move(retry.error()));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    const ngtcp2_crypto_aead aead = self.initial_suite_->aead();
    const ngtcp2_crypto_aead_ctx retry_view = ngtcp2_view(**retry);
    ngtcp2_conn_set_retry_aead(conn, &aead, &retry_view);  // takes the context
    static_cast<void>(retry->release());
    return self.advance_tls() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int TlsClientConnection::recv_crypto_data(ngtcp2_conn* /*conn*/, ngtcp2_encryption_level /*level*/,
                                          std::uint64_t /*offset*/, const std::uint8_t* data,
                                          std::size_t length, void* user_data) {
    TlsClientConnection& self = of(user_data);
    // ngtcp2 hands each level's data in order, and a level's keys are installed before
    // its packets are read: what arrives is always at OpenSSL's read level.
    if (length > 0)
        self.crypto_records_.emplace_back(data, data + length);
    return self.advance_tls();
}

int TlsClientConnection::recv_retry(ngtcp2_conn* /*conn*/, const ngtcp2_pkt_hd* header,
                                    void* user_data) {
    return of(user_data).install_initial_keys(header->scid, false);
}

int TlsClientConnection::version_negotiation(ngtcp2_conn* /*conn*/, std::uint32_t version,
                                             const ngtcp2_cid* client_dcid, void* user_data) {
    // Version 1 is the only one offered, and the only one whose Initial salt we know.
    if (version != NGTCP2_PROTO_VER_V1)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    return of(user_data).install_initial_keys(*client_dcid, true);
}

int TlsClientConnection::recv_stream_data(ngtcp2_conn* /*conn*/, std::uint32_t flags,
                                          std::int64_t stream_id, std::uint64_t /*offset*/,
                                          const std::uint8_t* data, std::size_t length,
                                          void* user_data, void* /*stream_user_data*/) {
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
        if ((stream_id & 0x2) != 0)
            ngtcp2_conn_extend_max_streams_uni(conn, 1);
        else
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    if (ConnectionEvents* events = of(user_data).events_)
        events->stream_closed(stream_id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0
                                             ? std::optional(app_error_code)
                                             : std::nullopt);
    return 0;
}

int TlsClientConnection::stream_reset(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                      std::uint64_t /*final_size*/, std::uint64_t app_error_code,
                                      void* user_data, void* /*stream_user_data*/) {
    if (ConnectionEvents* events = of(user_data).events_)
        events->stream_reset_by_peer(stream_id, app_error_code);
    return 0;
}

int TlsClientConnection::acked_stream_data_offset(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                                  std::uint64_t /*offset*/, std::uint64_t datalen,
                                                  void* user_data, void* /*stream_user_data*/) {
    if (ConnectionEvents* events = of(user_data).events_)
        events->stream_data_acked(stream_id, datalen);
    return 0;
}

int TlsClientConnection::extend_max_local_streams_bidi(ngtcp2_conn* /*conn*/,
                                                       std::uint64_t /*max_streams*/,
                                                       void* user_data) {
    if (ConnectionEvents* events = of(user_data).events_)
        events->streams_allowed();
    return 0;
}

int TlsClientConnection::handshake_confirmed_callback(ngtcp2_conn* /*conn*/, void* user_data) {
    TlsClientConnection& self = of(user_data);
    self.confirmed_ = true;
    if (ConnectionEvents* events = self.events_)
        events->handshake_confirmed();
    return 0;
}

int TlsClientConnection::update_key_callback(
    ngtcp2_conn* /*conn*/, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
    ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
    std::uint8_t* tx_iv, const std::uint8_t* current_rx_secret,
    const std::uint8_t* current_tx_secret, std::size_t length, void* user_data) {
    TlsClientConnection& self = of(user_data);
    if (!self.suite_)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    return update_key(*self.suite_, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                      current_rx_secret, current_tx_secret, length);
}

}  // namespace quorvelin::core::quic_crypto
