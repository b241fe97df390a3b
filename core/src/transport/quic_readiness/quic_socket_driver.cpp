#include "quorvelin/core/transport/quic_readiness/quic_socket_driver.hpp"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/runtime/socket_options.hpp"
#include "quorvelin/runtime/timed.hpp"

namespace quorvelin::core {
namespace {

long forward_control(BIO* filter, int command, long number, void* pointer) {
    return BIO_ctrl(BIO_next(filter), command, number, pointer);
}

int forward_send(BIO* filter, BIO_MSG* messages, std::size_t stride, std::size_t count,
                 std::uint64_t flags, std::size_t* sent) {
    BIO* next = BIO_next(filter);
    const int result = BIO_sendmmsg(next, messages, stride, count, flags, sent);
    BIO_clear_retry_flags(filter);
    BIO_copy_next_retry(filter);
    return result;
}

int filter_create(BIO* filter) {
    BIO_set_init(filter, 1);
    return 1;
}

}  // namespace

std::expected<std::unique_ptr<QuicSocketDriver>, std::error_code> QuicSocketDriver::bind_for(
    runtime::ReadinessRuntime& runtime, const runtime::SocketAddress& peer) {
    auto fd = runtime::detail::bound_socket(runtime::SocketAddress::unspecified_like(peer),
                                            SOCK_DGRAM, true);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    auto registered = runtime::readiness::RegisteredFd::adopt(runtime, std::move(*fd));
    if (!registered) {
        return std::unexpected(registered.error());
    }
    return std::unique_ptr<QuicSocketDriver>(new QuicSocketDriver(std::move(*registered)));
}

int QuicSocketDriver::receive_through(BIO* filter, BIO_MSG* messages, std::size_t stride,
                                      std::size_t count, std::uint64_t flags,
                                      std::size_t* received) {
    auto* self = static_cast<QuicSocketDriver*>(BIO_get_data(filter));
    // An event from here on is news: datagrams this receive does not see.
    static_cast<void>(self->socket_.take_read_event());
    const int result = BIO_recvmmsg(BIO_next(filter), messages, stride, count, flags, received);
    BIO_clear_retry_flags(filter);
    BIO_copy_next_retry(filter);
    // A non-blocking receive stops short of its batch only at the socket's end (or on an
    // error, which the socket reports again on the next one).
    self->drained_ = result == 0 || *received < count;
    self->emptied_at_ =
        self->drained_ ? std::optional(self->socket_.runtime_polls()) : std::nullopt;
    return result;
}

bool QuicSocketDriver::input_may_wait() const {
    if (emptied_at_ && socket_.quiet_since(*emptied_at_)) {
        return false;
    }
    std::byte first{};
    ssize_t peeked = 0;
    do {
        peeked = ::recv(socket_.fd(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    // An error waiting on the socket is news for OpenSSL too.
    return peeked >= 0 || errno != EAGAIN;
}

std::expected<void, std::string> QuicSocketDriver::attach(SSL& connection) {
    filter_method_.reset(BIO_meth_new(BIO_TYPE_FILTER, "quorvelin receive watch"));
    if (!filter_method_ || BIO_meth_set_create(filter_method_.get(), filter_create) != 1 ||
        BIO_meth_set_ctrl(filter_method_.get(), forward_control) != 1 ||
        BIO_meth_set_sendmmsg(filter_method_.get(), forward_send) != 1 ||
        BIO_meth_set_recvmmsg(filter_method_.get(), &QuicSocketDriver::receive_through) != 1) {
        return std::unexpected(take_openssl_error("BIO_meth_new"));
    }
    BioPtr socket_bio(BIO_new_dgram(socket_.fd(), BIO_NOCLOSE));
    if (!socket_bio) {
        return std::unexpected(take_openssl_error("BIO_new_dgram"));
    }
    BIO* filter = BIO_new(filter_method_.get());
    if (filter == nullptr) {
        return std::unexpected(take_openssl_error("BIO_new"));
    }
    BIO_set_data(filter, this);
    // The chain is one BIO for both directions; SSL_set_bio takes over its reference.
    BIO_push(filter, socket_bio.release());
    SSL_set_bio(&connection, filter, filter);
    connection_ = &connection;
    return {};
}

std::expected<runtime::SocketAddress, std::error_code> QuicSocketDriver::local_address() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    auto address =
        runtime::SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&storage), length);
    if (!address) {
        return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    }
    return *address;
}

runtime::Task<void> QuicSocketDriver::wait_for_socket(bool writable) {
    if (writable) {
        co_await socket_.writable();
    } else {
        co_await socket_.readable();
        // Datagrams arrived, and no receive has seen them yet.
        drained_ = false;
        emptied_at_.reset();
    }
}

runtime::Task<void> QuicSocketDriver::wait_for_io(bool wants_write) {
    if (wants_write) {
        co_await runtime::race(wait_for_socket(false), wait_for_socket(true));
    } else {
        co_await wait_for_socket(false);
    }
}

runtime::Task<void> QuicSocketDriver::wait_for_wake() {
    co_await woken_.notified();
}

runtime::Task<void> QuicSocketDriver::wait_for_network(runtime::Instant until) {
    // An edge the runtime saw while nobody waited (datagrams after the last receive)
    // comes only once: waiting would miss it.
    if (socket_.take_read_event()) {
        drained_ = false;
        emptied_at_.reset();
        co_return;
    }
    if (!drained_) {
        // The engine's next round reads on. A round that receives nothing (OpenSSL still
        // had datagrams of its own to process) must not make this spin, so the pass is
        // used up either way.
        drained_ = true;
        co_return;
    }
    const bool wants_write = connection_ != nullptr && SSL_net_write_desired(connection_) == 1;
    if (until == runtime::Instant::max()) {
        co_await runtime::race(wait_for_io(wants_write), wait_for_wake());
    } else {
        co_await runtime::deadline_race(until,
                                        runtime::race(wait_for_io(wants_write), wait_for_wake()));
    }
}

}  // namespace quorvelin::core
