/*
 * Opens and binds sockets, sets TCP_NODELAY and reads a socket's own or peer address. System call
 * failures come back as error codes, and a socket under construction is owned by a UniqueFd, so an
 * early return closes it.
 */
#include "quorvelin/runtime/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "quorvelin/runtime/errors.hpp"

namespace quorvelin::runtime::detail {

std::expected<UniqueFd, std::error_code> open_socket(int family, int type, bool non_blocking) {
    // Set in the socket call itself, so no other thread can fork and exec between creation and a
    // later fcntl and leak the descriptor.
    const int flags = SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0);
    UniqueFd fd(::socket(family, type | flags, 0));
    if (!fd.valid())
        return std::unexpected(last_error());
    return fd;
}

std::expected<void, std::error_code> set_nodelay(int fd, bool enabled) {
    const int value = enabled ? 1 : 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

namespace {
// getsockname and getpeername share a signature, so one body serves both. An address that is
// neither IPv4 nor IPv6, such as a Unix socket's, gives address_family_not_supported.
template <class Query>
std::expected<SocketAddress, std::error_code> query_address(int fd, Query query) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (query(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return std::unexpected(last_error());
    auto address = SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&storage), length);
    if (!address)
        return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    return *address;
}
}  // namespace

std::expected<SocketAddress, std::error_code> local_address(int fd) {
    return query_address(fd, ::getsockname);
}
std::expected<SocketAddress, std::error_code> peer_address(int fd) {
    return query_address(fd, ::getpeername);
}

std::expected<UniqueFd, std::error_code> bound_socket(const SocketAddress& address, int type,
                                                      bool non_blocking) {
    if (address.family() != AF_INET && address.family() != AF_INET6) {
        return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    }
    auto fd = open_socket(address.family(), type, non_blocking);
    if (!fd)
        return fd;
    // Must precede bind to have effect: it lets a listener take a port whose old connections
    // linger in TIME_WAIT. Its result is ignored, so bind decides.
    if (type == SOCK_STREAM) {
        const int one = 1;
        setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(fd->get(), address.native(), address.native_length()) != 0)
        return std::unexpected(last_error());
    return fd;
}

}  // namespace quorvelin::runtime::detail
