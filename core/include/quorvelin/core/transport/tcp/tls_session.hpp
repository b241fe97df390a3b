#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/runtime/readiness_net.hpp"
#include "quorvelin/runtime/task.hpp"

namespace quorvelin::core {

// One TLS 1.3 client session over one TCP connection. TLS reads records straight from the
// bytes the socket delivered and writes them into the buffer `flush` sends from; one BIO of
// our own over those two buffers stands between them. One task may read while another
// writes and flushes; everything runs on the readiness runtime's thread. Failures are texts
// (OpenSSL's or the socket's).
class TlsSession {
  public:
    // Takes the connected stream and a client SSL object already configured for it.
    static std::expected<TlsSession, std::string> create(SslPtr ssl,
                                                         runtime::readiness::TcpStream stream);

    TlsSession(TlsSession&&) noexcept;
    TlsSession& operator=(TlsSession&&) noexcept;
    ~TlsSession();

    // The client handshake; "tls handshake eof" when the server ends the stream first.
    runtime::Task<std::expected<void, std::string>> handshake();

    // Encrypts `bytes` (up to one slice of them) without sending; returns the bytes
    // accepted. The records go out with `flush`, which the writer runs early once
    // `send_due` says enough has collected.
    std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> bytes);
    bool send_due() const;
    // Sends every record encrypted so far.
    runtime::Task<std::expected<void, std::string>> flush();
    // `flush` without its task: done, or nothing while the socket is full and `flush`
    // has to wait for room.
    std::optional<std::expected<void, std::string>> flush_now();
    // Decrypted bytes into `into`; 0 at the end of the stream.
    runtime::Task<std::expected<std::size_t, std::string>> read(std::span<std::uint8_t> into);
    // `read` without its task, for readers that wait in their own: the bytes, the end or
    // the failure, or nothing when they have to await `readable()` and then call it again.
    std::optional<std::expected<std::size_t, std::string>> read_now(std::span<std::uint8_t> into);
    // read_now keeping the bytes here, for buffered() to show: how many are held, the end
    // or the failure, or nothing when they have to await `readable()` first.
    std::optional<std::expected<std::size_t, std::string>> fill_now();
    runtime::readiness::RegisteredFd::ReadinessAwaiter readable() noexcept {
        return stream_.readable();
    }
    // Decrypted bytes already held here, taken without touching the session; 0 when
    // there are none (or `into` is empty) and `read` has to decrypt more.
    std::size_t take_buffered(std::span<std::uint8_t> into) noexcept;
    // The decrypted bytes take_buffered would hand over, left in place, and the taking of
    // the first `count` of them (at most all).
    std::span<const std::uint8_t> buffered() const noexcept {
        return std::span(plaintext_).subspan(plaintext_begin_, plaintext_end_ - plaintext_begin_);
    }
    void skip_buffered(std::size_t count) noexcept {
        plaintext_begin_ += std::min(count, plaintext_end_ - plaintext_begin_);
    }
    // Between requests, with no read under way: whether the server has ended or broken
    // the stream (its end, a reset, a close_notify) or sent what no request asked for.
    // Hands what the socket holds to TLS without waiting; a session ticket or another
    // post-handshake message is no end. Costs nothing when the runtime has seen the socket
    // quiet since the last receive.
    bool ended_while_idle();
    // Sends close_notify, flushes and shuts the sending direction of the socket down.
    // Errors are ignored: the stream is being given up. After a flush that was cut short
    // (destroyed while it waited for the socket) no close_notify goes: the direction is just
    // shut down.
    runtime::Task<void> shutdown();
    // Whether a flush was cut short, leaving a record partly sent or lost.
    bool cut() const noexcept { return cut_; }

    SSL& ssl() { return *ssl_; }

    // The encrypted bytes between the socket and TLS; defined with the BIO over them.
    struct Wire;

  private:
    struct BioMethodDeleter {
        void operator()(BIO_METHOD* method) const noexcept;
    };

    TlsSession(std::unique_ptr<BIO_METHOD, BioMethodDeleter> method, std::unique_ptr<Wire> wire,
               SslPtr ssl, runtime::readiness::TcpStream stream);
    // Takes a receive into the wire: true when bytes came, false at the end of the stream.
    // Awaited in place by its callers, so a read costs no task of its own for it.
    std::expected<bool, std::string> take_received(
        std::expected<std::size_t, std::error_code> received);
    // SSL_read into `target`, receiving what the socket holds while TLS wants input:
    // the bytes, the end, the failure, or nothing when the socket has none yet.
    std::optional<std::expected<std::size_t, std::string>> decrypt_now(
        std::span<std::uint8_t> target);
    // Where the next receive goes: the wire's free room, behind what TLS has not taken.
    std::span<std::byte> receive_room();
    // Whether SSL_read could only answer "want read": TLS holds nothing, neither does the
    // wire, no close_notify went either way and no call of TLS has failed.
    bool input_needed() const;

    // Declared before ssl_, which frees the BIO that uses both.
    std::unique_ptr<BIO_METHOD, BioMethodDeleter> method_;
    std::unique_ptr<Wire> wire_;
    SslPtr ssl_;
    runtime::readiness::TcpStream stream_;
    // Set once TLS reported a failure or the end of the stream: its next read must be
    // made, not assumed to want input.
    bool reads_ended_ = false;
    // Set when a flush was destroyed before its records went out.
    bool cut_ = false;
    // Small reads (a response header is read a byte at a time) are served from one
    // decrypt into here instead of one SSL_read each. Zeroed when the session goes.
    std::array<std::uint8_t, 512> plaintext_{};
    std::size_t plaintext_begin_ = 0;
    std::size_t plaintext_end_ = 0;
};

}  // namespace quorvelin::core
