#include "quorvelin/core/transport/quic_readiness/quic_socket_driver.hpp"

#include <openssl/bio.h>
#include <poll.h>
#include <sys/socket.h>

#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/runtime/socket_options.hpp"
#include "quorvelin/runtime/timed.hpp"

namespace quorvelin::core {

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

std::expected<void, std::string> QuicSocketDriver::attach(SSL& connection) {
    BIO* bio = BIO_new_dgram(socket_.fd(), BIO_NOCLOSE);
    if (bio == nullptr) {
        return std::unexpected(take_openssl_error("BIO_new_dgram"));
    }
    SSL_set_bio(&connection, bio, bio);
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
    const bool wants_write = connection_ != nullptr && SSL_net_write_desired(connection_) == 1;
    // The registration is edge-triggered and OpenSSL may leave datagrams unread, so look at
    // the socket's level first.
    pollfd level{socket_.fd(), static_cast<short>(POLLIN | (wants_write ? POLLOUT : 0)), 0};
    if (::poll(&level, 1, 0) > 0) {
        co_return;
    }
    if (until == runtime::Instant::max()) {
        co_await runtime::race(wait_for_io(wants_write), wait_for_wake());
    } else {
        co_await runtime::with_deadline(until,
                                        runtime::race(wait_for_io(wants_write), wait_for_wake()));
    }
}

}  // namespace quorvelin::core
