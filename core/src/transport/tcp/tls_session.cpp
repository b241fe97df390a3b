#include "quorvelin/core/transport/tcp/tls_session.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "quorvelin/core/crypto/secure_zero.hpp"

namespace quorvelin::core {
namespace {

constexpr std::size_t RECEIVE_CHUNK = 64 * 1024;
constexpr std::size_t SEND_CHUNK = 64 * 1024;
// Encrypted bytes collected before they go out ahead of the flush, so a large frame does
// not sit in memory twice.
constexpr std::size_t SEND_EARLY_THRESHOLD = 256 * 1024;
// One SSL_write at most; OpenSSL takes int lengths.
constexpr std::size_t WRITE_SLICE = 1 << 20;

std::string ssl_failure(SSL& ssl, int result, std::string_view what) {
    const int code = SSL_get_error(&ssl, result);
    if (ERR_peek_error() != 0) {
        return take_openssl_error(what);
    }
    if (code == SSL_ERROR_SYSCALL) {
        return std::string(what) + ": unexpected end of stream";
    }
    return std::string(what) + ": TLS error " + std::to_string(code);
}

}  // namespace

std::expected<TlsSession, std::string> TlsSession::create(SslPtr ssl,
                                                          runtime::readiness::TcpStream stream) {
    BIO* inbound = BIO_new(BIO_s_mem());
    BIO* outbound = BIO_new(BIO_s_mem());
    if (inbound == nullptr || outbound == nullptr) {
        BIO_free(inbound);
        BIO_free(outbound);
        return std::unexpected(take_openssl_error("TLS buffers"));
    }
    // An empty inbound buffer means "wait for more", not the end of the stream.
    BIO_set_mem_eof_return(inbound, -1);
    SSL_set_bio(ssl.get(), inbound, outbound);
    return TlsSession(std::move(ssl), inbound, outbound, std::move(stream));
}

TlsSession::TlsSession(SslPtr ssl, BIO* inbound, BIO* outbound,
                       runtime::readiness::TcpStream stream)
    : ssl_(std::move(ssl)), inbound_(inbound), outbound_(outbound), stream_(std::move(stream)) {}

TlsSession::~TlsSession() {
    crypto::secure_zero(plaintext_.data(), plaintext_.size());
}

std::size_t TlsSession::pending_outbound() const {
    return BIO_ctrl_pending(outbound_);
}

std::span<std::byte> TlsSession::receive_room() {
    receive_buffer_.resize(RECEIVE_CHUNK);
    return std::as_writable_bytes(std::span(receive_buffer_));
}

bool TlsSession::take_in(std::size_t received) {
    return BIO_write(inbound_, receive_buffer_.data(), static_cast<int>(received)) ==
           static_cast<int>(received);
}

std::expected<bool, std::string> TlsSession::take_received(
    std::expected<std::size_t, std::error_code> received) {
    if (!received) {
        return std::unexpected(received.error().message());
    }
    if (*received == 0) {
        return false;
    }
    if (!take_in(*received)) {
        return std::unexpected(take_openssl_error("TLS input buffer"));
    }
    return true;
}

runtime::Task<std::expected<void, std::string>> TlsSession::flush() {
    while (pending_outbound() > 0) {
        send_buffer_.resize(SEND_CHUNK);
        const int taken = BIO_read(outbound_, send_buffer_.data(), static_cast<int>(SEND_CHUNK));
        if (taken <= 0) {
            break;
        }
        auto rest = std::as_bytes(std::span(send_buffer_).first(static_cast<std::size_t>(taken)));
        // The socket usually has room for all of it: no task to send it then.
        if (auto sent = stream_.try_write(rest)) {
            if (!*sent) {
                co_return std::unexpected(sent->error().message());
            }
            rest = rest.subspan(**sent);
        }
        if (rest.empty()) {
            continue;
        }
        if (auto sent = co_await stream_.write_all(rest); !sent) {
            co_return std::unexpected(sent.error().message());
        }
    }
    co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<void, std::string>> TlsSession::handshake() {
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_.get());
        if (auto sent = co_await flush(); !sent) {
            co_return std::unexpected(std::move(sent.error()));
        }
        if (result == 1) {
            co_return std::expected<void, std::string>{};
        }
        if (SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_READ) {
            co_return std::unexpected(ssl_failure(*ssl_, result, "TLS handshake"));
        }
        auto more = take_received(co_await stream_.read(receive_room()));
        if (!more) {
            co_return std::unexpected(std::move(more.error()));
        }
        if (!*more) {
            co_return std::unexpected(std::string("tls handshake eof"));
        }
    }
}

std::expected<std::size_t, std::string> TlsSession::write(std::span<const std::uint8_t> bytes) {
    const std::size_t slice = std::min(bytes.size(), WRITE_SLICE);
    if (slice == 0) {
        return 0;
    }
    ERR_clear_error();
    const int written = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(slice));
    if (written <= 0) {
        return std::unexpected(ssl_failure(*ssl_, written, "TLS write"));
    }
    return static_cast<std::size_t>(written);
}

bool TlsSession::send_due() const {
    return pending_outbound() >= SEND_EARLY_THRESHOLD;
}

std::size_t TlsSession::take_buffered(std::span<std::uint8_t> into) noexcept {
    const std::size_t taken = std::min(into.size(), plaintext_end_ - plaintext_begin_);
    if (taken > 0) {
        std::memcpy(into.data(), plaintext_.data() + plaintext_begin_, taken);
        plaintext_begin_ += taken;
    }
    return taken;
}

runtime::Task<std::expected<std::size_t, std::string>> TlsSession::read(
    std::span<std::uint8_t> into) {
    if (const std::size_t taken = take_buffered(into); taken > 0) {
        co_return taken;
    }
    // Reads as large as the buffer go straight to the caller: one copy fewer.
    const bool buffered = !into.empty() && into.size() < plaintext_.size();
    std::span<std::uint8_t> target = buffered ? std::span<std::uint8_t>(plaintext_) : into;
    const int wanted = static_cast<int>(std::min<std::size_t>(target.size(), INT_MAX));
    for (;;) {
        ERR_clear_error();
        const int result = SSL_read(ssl_.get(), target.data(), wanted);
        if (result > 0) {
            if (!buffered) {
                co_return static_cast<std::size_t>(result);
            }
            plaintext_begin_ = 0;
            plaintext_end_ = static_cast<std::size_t>(result);
            co_return take_buffered(into);
        }
        const int code = SSL_get_error(ssl_.get(), result);
        if (code == SSL_ERROR_ZERO_RETURN) {
            co_return 0;
        }
        if (code != SSL_ERROR_WANT_READ) {
            co_return std::unexpected(ssl_failure(*ssl_, result, "TLS read"));
        }
        auto more = take_received(co_await stream_.read(receive_room()));
        if (!more) {
            co_return std::unexpected(std::move(more.error()));
        }
        if (!*more) {
            co_return 0;
        }
    }
}

bool TlsSession::ended_while_idle() {
    if (plaintext_begin_ < plaintext_end_) {
        return true;  // decrypted bytes nobody asked for
    }
    if (stream_.may_have_input()) {
        if (const auto received = stream_.try_read(receive_room())) {
            if (!*received || **received == 0) {
                return true;
            }
            // More than one buffer's worth between requests is never a ticket.
            if (**received == RECEIVE_CHUNK || !take_in(**received)) {
                ERR_clear_error();
                return true;
            }
        }
    }
    // Besides what was just read, records that came in behind the last reply (a
    // close_notify) may wait here undecrypted while the socket itself is quiet.
    if (BIO_ctrl_pending(inbound_) == 0) {
        return false;
    }
    ERR_clear_error();
    std::uint8_t byte = 0;
    const int result = SSL_read(ssl_.get(), &byte, 1);
    const int code = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
    ERR_clear_error();
    return code != SSL_ERROR_WANT_READ;
}

runtime::Task<void> TlsSession::shutdown() {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    (void)co_await flush();
    (void)stream_.shutdown_write();
}

}  // namespace quorvelin::core
