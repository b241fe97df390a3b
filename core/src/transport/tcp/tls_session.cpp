#include "quorvelin/core/transport/tcp/tls_session.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "quorvelin/core/crypto/secure_zero.hpp"

namespace quorvelin::core {

// Received bytes TLS has not taken yet are [taken, filled) of `received`; records TLS
// wrote and the socket has not taken yet are [sent, end) of `outgoing`. The session keeps
// it on the heap: the BIO points at it while the session moves.
struct TlsSession::Wire {
    static constexpr std::size_t RECEIVE_CHUNK = 64 * 1024;

    std::unique_ptr<std::uint8_t[]> received =
        std::make_unique_for_overwrite<std::uint8_t[]>(RECEIVE_CHUNK);
    std::size_t taken = 0;
    std::size_t filled = 0;
    std::vector<std::uint8_t> outgoing;
    std::size_t sent = 0;
    // The BIO's retry flags are set (the last read found nothing): only then does a read
    // or a write have to clear them.
    bool retry_flagged = false;

    std::size_t held() const noexcept { return filled - taken; }
    std::size_t unsent() const noexcept { return outgoing.size() - sent; }
};

namespace {

using Wire = TlsSession::Wire;

// Encrypted bytes collected before they go out ahead of the flush, so a large frame does
// not sit in memory twice.
constexpr std::size_t SEND_EARLY_THRESHOLD = 256 * 1024;
// One SSL_write at most; OpenSSL takes int lengths.
constexpr std::size_t WRITE_SLICE = 1 << 20;

Wire& wire_of(BIO* bio) {
    return *static_cast<Wire*>(BIO_get_data(bio));
}

int wire_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int wire_destroy(BIO* /*bio*/) {
    return 1;  // the session owns the wire
}

void clear_retry(BIO* bio, Wire& wire) {
    if (wire.retry_flagged) {
        BIO_clear_retry_flags(bio);
        wire.retry_flagged = false;
    }
}

// TLS takes received bytes; none held means "wait for more", never the end of the stream
// (the session reports that itself).
int wire_read(BIO* bio, char* out, std::size_t length, std::size_t* taken) {
    Wire& wire = wire_of(bio);
    *taken = std::min(wire.held(), length);
    if (*taken == 0) {
        BIO_set_retry_read(bio);
        wire.retry_flagged = true;
        return 0;
    }
    clear_retry(bio, wire);
    std::memcpy(out, wire.received.get() + wire.taken, *taken);
    wire.taken += *taken;
    if (wire.taken == wire.filled) {
        wire.taken = 0;
        wire.filled = 0;
    }
    return 1;
}

int wire_write(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
    Wire& wire = wire_of(bio);
    clear_retry(bio, wire);
    *written = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    try {
        wire.outgoing.insert(wire.outgoing.end(), bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        return 0;  // OpenSSL reports the failed write
    } catch (const std::length_error&) {
        return 0;
    }
    *written = length;
    return 1;
}

long wire_control(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
        case BIO_CTRL_PENDING:
            return static_cast<long>(wire_of(bio).held());
        case BIO_CTRL_WPENDING:
            return static_cast<long>(wire_of(bio).unsent());
        case BIO_CTRL_FLUSH:
            return 1;  // `flush` sends
        default:
            return 0;
    }
}

// Only failures build these words: out of line and cold, away from the reads and writes.
[[gnu::cold, gnu::noinline]] std::string ssl_failure(SSL& ssl, int result, std::string_view what) {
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

void TlsSession::BioMethodDeleter::operator()(BIO_METHOD* method) const noexcept {
    BIO_meth_free(method);
}

std::expected<TlsSession, std::string> TlsSession::create(SslPtr ssl,
                                                          runtime::readiness::TcpStream stream) {
    std::unique_ptr<BIO_METHOD, BioMethodDeleter> method(
        BIO_meth_new(BIO_TYPE_SOURCE_SINK, "quorvelin TLS wire"));
    if (!method || BIO_meth_set_create(method.get(), wire_create) != 1 ||
        BIO_meth_set_destroy(method.get(), wire_destroy) != 1 ||
        BIO_meth_set_read_ex(method.get(), wire_read) != 1 ||
        BIO_meth_set_write_ex(method.get(), wire_write) != 1 ||
        BIO_meth_set_ctrl(method.get(), wire_control) != 1) {
        return std::unexpected(take_openssl_error("TLS buffers"));
    }
    auto wire = std::make_unique<Wire>();
    BIO* bio = BIO_new(method.get());
    if (bio == nullptr) {
        return std::unexpected(take_openssl_error("TLS buffers"));
    }
    BIO_set_data(bio, wire.get());
    // One BIO for both directions: SSL_set_bio takes its one reference.
    SSL_set_bio(ssl.get(), bio, bio);
    return TlsSession(std::move(method), std::move(wire), std::move(ssl), std::move(stream));
}

TlsSession::TlsSession(std::unique_ptr<BIO_METHOD, BioMethodDeleter> method,
                       std::unique_ptr<Wire> wire, SslPtr ssl, runtime::readiness::TcpStream stream)
    : method_(std::move(method)),
      wire_(std::move(wire)),
      ssl_(std::move(ssl)),
      stream_(std::move(stream)) {}

TlsSession::TlsSession(TlsSession&&) noexcept = default;

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
    if (this != &other) {
        // The SSL object goes first: its BIO uses the wire and the method.
        ssl_ = std::move(other.ssl_);
        wire_ = std::move(other.wire_);
        method_ = std::move(other.method_);
        stream_ = std::move(other.stream_);
        reads_ended_ = other.reads_ended_;
        cut_ = other.cut_;
        plaintext_ = other.plaintext_;
        plaintext_begin_ = other.plaintext_begin_;
        plaintext_end_ = other.plaintext_end_;
    }
    return *this;
}

TlsSession::~TlsSession() {
    crypto::secure_zero(plaintext_.data(), plaintext_.size());
}

std::span<std::byte> TlsSession::receive_room() {
    Wire& wire = *wire_;
    if (wire.taken > 0) {
        std::memmove(wire.received.get(), wire.received.get() + wire.taken, wire.held());
        wire.filled = wire.held();
        wire.taken = 0;
    }
    return std::as_writable_bytes(
        std::span(wire.received.get() + wire.filled, Wire::RECEIVE_CHUNK - wire.filled));
}

std::expected<bool, std::string> TlsSession::take_received(
    std::expected<std::size_t, std::error_code> received) {
    if (!received) {
        return std::unexpected(received.error().message());
    }
    if (*received == 0) {
        return false;
    }
    wire_->filled += *received;
    return true;
}

bool TlsSession::input_needed() const {
    return wire_->held() == 0 && !reads_ended_ && SSL_has_pending(ssl_.get()) == 0 &&
           SSL_in_init(ssl_.get()) == 0 && SSL_get_shutdown(ssl_.get()) == 0;
}

std::optional<std::expected<void, std::string>> TlsSession::flush_now() {
    Wire& wire = *wire_;
    while (wire.unsent() > 0) {
        auto rest = std::as_bytes(std::span(wire.outgoing).subspan(wire.sent));
        auto sent = stream_.try_write(rest);
        if (!sent) {
            return std::nullopt;
        }
        if (!*sent) {
            return std::unexpected(sent->error().message());
        }
        wire.sent += **sent;
    }
    wire.outgoing.clear();
    wire.sent = 0;
    return std::expected<void, std::string>{};
}

namespace {

// Marks the stream cut when the flush awaiting it is destroyed before its bytes went out:
// the records it held are lost, and the stream breaks off inside or before one of them.
class CutUnlessSent {
  public:
    explicit CutUnlessSent(bool& cut) noexcept : cut_(&cut) {}
    CutUnlessSent(const CutUnlessSent&) = delete;
    CutUnlessSent& operator=(const CutUnlessSent&) = delete;
    ~CutUnlessSent() {
        if (cut_ != nullptr)
            *cut_ = true;
    }
    void sent() noexcept { cut_ = nullptr; }

  private:
    bool* cut_;
};

}  // namespace

runtime::Task<std::expected<void, std::string>> TlsSession::flush() {
    Wire& wire = *wire_;
    for (;;) {
        // The socket usually has room for all of it: no wait then.
        if (auto sent = flush_now()) {
            co_return std::move(*sent);
        }
        // A reader may have TLS write (a reply to a key update) while this waits: what it
        // writes goes into a fresh buffer, behind these bytes.
        std::vector<std::uint8_t> waiting = std::exchange(wire.outgoing, {});
        const std::size_t from = std::exchange(wire.sent, 0);
        CutUnlessSent cut(cut_);
        auto sent = co_await stream_.write_all(std::as_bytes(std::span(waiting).subspan(from)));
        cut.sent();
        if (wire.outgoing.empty()) {
            waiting.clear();
            wire.outgoing = std::move(waiting);  // keeps its room for the next records
        }
        if (!sent) {
            co_return std::unexpected(sent.error().message());
        }
    }
}

runtime::Task<std::expected<void, std::string>> TlsSession::handshake() {
    for (;;) {
        clear_openssl_errors();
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
    clear_openssl_errors();
    const int written = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(slice));
    if (written <= 0) [[unlikely]] {
        reads_ended_ = true;
        return std::unexpected(ssl_failure(*ssl_, written, "TLS write"));
    }
    return static_cast<std::size_t>(written);
}

bool TlsSession::send_due() const {
    return wire_->unsent() >= SEND_EARLY_THRESHOLD;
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
    for (;;) {
        if (auto done = read_now(into)) {
            co_return std::move(*done);
        }
        co_await stream_.readable();
    }
}

std::optional<std::expected<std::size_t, std::string>> TlsSession::read_now(
    std::span<std::uint8_t> into) {
    if (const std::size_t taken = take_buffered(into); taken > 0) {
        return taken;
    }
    // Reads as large as the buffer go straight to the caller: one copy fewer.
    if (into.empty() || into.size() >= plaintext_.size()) {
        return decrypt_now(into);
    }
    auto filled = fill_now();
    if (filled && *filled && **filled > 0) {
        return take_buffered(into);
    }
    return filled;
}

std::optional<std::expected<std::size_t, std::string>> TlsSession::fill_now() {
    if (plaintext_begin_ < plaintext_end_) {
        return plaintext_end_ - plaintext_begin_;
    }
    auto decrypted = decrypt_now(plaintext_);
    if (decrypted && *decrypted) {
        plaintext_begin_ = 0;
        plaintext_end_ = **decrypted;
    }
    return decrypted;
}

std::optional<std::expected<std::size_t, std::string>> TlsSession::decrypt_now(
    std::span<std::uint8_t> target) {
    const int wanted = static_cast<int>(std::min<std::size_t>(target.size(), INT_MAX));
    for (;;) {
        // A reply is usually still on its way when its read begins: receive it first
        // rather than ask TLS, which could only say it wants input.
        if (!input_needed()) {
            clear_openssl_errors();
            const int result = SSL_read(ssl_.get(), target.data(), wanted);
            if (result > 0) {
                return static_cast<std::size_t>(result);
            }
            const int code = SSL_get_error(ssl_.get(), result);
            if (code == SSL_ERROR_ZERO_RETURN) {
                reads_ended_ = true;
                return 0;
            }
            if (code != SSL_ERROR_WANT_READ) [[unlikely]] {
                reads_ended_ = true;
                return std::unexpected(ssl_failure(*ssl_, result, "TLS read"));
            }
        }
        auto received = stream_.read_now(receive_room());
        if (!received) {
            return std::nullopt;
        }
        auto more = take_received(*received);
        if (!more) {
            return std::unexpected(std::move(more.error()));
        }
        if (!*more) {
            return 0;
        }
    }
}

bool TlsSession::ended_while_idle() {
    if (plaintext_begin_ < plaintext_end_) {
        return true;  // decrypted bytes nobody asked for
    }
    if (stream_.may_have_input()) {
        const std::span<std::byte> room = receive_room();
        if (room.empty()) {
            return true;  // a buffer's worth TLS has not taken is never a ticket
        }
        if (const auto received = stream_.try_read(room)) {
            if (!*received || **received == 0) {
                return true;
            }
            wire_->filled += **received;
            // More than one buffer's worth between requests is never a ticket.
            if (**received == room.size()) {
                return true;
            }
        }
    }
    // Besides what was just read, records that came in behind the last reply (a
    // close_notify) may wait here undecrypted while the socket itself is quiet.
    if (wire_->held() == 0) {
        return false;
    }
    clear_openssl_errors();
    std::uint8_t byte = 0;
    const int result = SSL_read(ssl_.get(), &byte, 1);
    const int code = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
    clear_openssl_errors();
    if (code != SSL_ERROR_WANT_READ) {
        reads_ended_ = true;
        return true;
    }
    return false;
}

runtime::Task<void> TlsSession::shutdown() {
    // Behind a cut record a close_notify would reach the peer as part of it, a broken
    // record: the stream just ends.
    if (!cut_) {
        clear_openssl_errors();
        SSL_shutdown(ssl_.get());
        clear_openssl_errors();
        (void)co_await flush();
    }
    (void)stream_.shutdown_write();
}

}  // namespace quorvelin::core
