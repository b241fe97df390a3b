/*
 * TCP and UDP sockets whose operations are coroutines on an epoll-driven runtime. Reads, writes
 * and accepts make their system call first and wait for readiness only when it would block, then
 * try again. Events are edge-triggered, so waiting is right only once the socket is known to be
 * empty or full: a call said so, or, for TCP reads, drained_ recorded it after a short receive.
 * Failures of the system calls come back as error codes, not exceptions.
 */
#include "quorvelin/runtime/readiness_net.hpp"

#include <sys/socket.h>

#include <optional>

#include "quorvelin/runtime/errors.hpp"
#include "quorvelin/runtime/socket_options.hpp"

namespace quorvelin::runtime::readiness {

namespace {

// For connect and accept, which register a new descriptor but are handed no runtime; adopt and the
// bind calls take theirs as an argument.
ReadinessRuntime& current_readiness_runtime() {
    ReadinessRuntime* runtime = ReadinessRuntime::current();
    if (runtime == nullptr)
        internal_fault("a readiness socket was used outside a readiness runtime");
    return *runtime;
}

// EWOULDBLOCK is EAGAIN on Linux.
bool would_block(int error) noexcept {
    return error == EAGAIN;
}

// One try of `call` (a system call answering a count, or -1 with errno), repeated after
// EINTR: the count or the failure, or nothing while the call would block.
template <class Call>
std::optional<std::expected<std::size_t, std::error_code>> try_io(Call call) {
    ssize_t count = 0;
    do {
        count = call();
    } while (count < 0 && errno == EINTR);
    // Zero counts as a result, not as blocking: from a TCP receive into a non-empty buffer it is
    // the peer's end of stream.
    if (count >= 0)
        return static_cast<std::size_t>(count);
    if (would_block(errno))
        return std::nullopt;
    return std::unexpected(last_error());
}

std::optional<std::expected<std::size_t, std::error_code>> try_send(
    int fd, std::span<const std::byte> bytes) {
    // Without MSG_NOSIGNAL, sending on a connection the peer has closed could raise SIGPIPE, which
    // ends the process by default; with it the caller gets EPIPE.
    return try_io([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
}

}  // namespace

// The address is taken by value so that it lives in the task's frame.
Task<std::expected<TcpStream, std::error_code>> TcpStream::connect(SocketAddress address) {
    ReadinessRuntime& runtime = current_readiness_runtime();
    auto fd = detail::open_socket(address.family(), SOCK_STREAM, true);
    if (!fd)
        co_return std::unexpected(fd.error());
    auto io = RegisteredFd::adopt(runtime, std::move(*fd));
    if (!io)
        co_return std::unexpected(io.error());
    int result = 0;
    do {
        result = ::connect(io->fd(), address.native(), address.native_length());
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno != EINPROGRESS)
            co_return std::unexpected(last_error());
        // Writability announces the outcome of a connect in progress, failure as well as success.
        // SO_ERROR then tells which: 0 is connected, ECONNREFUSED a peer that turned it down.
        co_await io->writable();
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(io->fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            co_return std::unexpected(last_error());
        }
        if (error != 0)
            co_return std::unexpected(std::error_code(error, std::system_category()));
    }
    co_return TcpStream(std::move(*io));
}

std::expected<TcpStream, std::error_code> TcpStream::adopt(ReadinessRuntime& runtime, UniqueFd fd) {
    auto io = RegisteredFd::adopt(runtime, std::move(fd));
    if (!io)
        return std::unexpected(io.error());
    return TcpStream(std::move(*io));
}

Task<std::expected<std::size_t, std::error_code>> TcpStream::read(std::span<std::byte> buffer) {
    // A wake-up is only a hint: the receive after it may still find nothing, and the task then
    // waits again.
    for (;;) {
        if (auto done = read_now(buffer))
            co_return *done;
        co_await io_.readable();
    }
}

std::optional<std::expected<std::size_t, std::error_code>> TcpStream::read_now(
    std::span<std::byte> buffer) {
    // A receive that came back short emptied the socket (TCP hands over everything
    // queued, up to the buffer's size): until an event says otherwise, a receive would
    // only find it empty. A short receive never reports an end or error queued behind
    // its bytes, though, and once the peer's end has been signalled no event follows.
    // The runtime sets the event whenever it wakes a reader, so a woken reader receives.
    if (drained_ && !io_.take_read_event() && !io_.hung_up())
        return std::nullopt;
    return try_read(buffer);  // an event from here on is news
}

std::optional<std::expected<std::size_t, std::error_code>> TcpStream::try_read(
    std::span<std::byte> buffer) {
    // While drained_ is false, read_now does not get as far as taking the event, so it is taken
    // here. Left set, it would cost a later read a receive that finds nothing.
    static_cast<void>(io_.take_read_event());
    auto done = try_io([&] { return ::recv(io_.fd(), buffer.data(), buffer.size(), 0); });
    note_receive(done, buffer.size());
    return done;
}

void TcpStream::note_receive(const std::optional<std::expected<std::size_t, std::error_code>>& done,
                             std::size_t wanted) noexcept {
    // No result (the call would block) means drained. So do 300 bytes received into a buffer of
    // 4096, but not a full 4096, as more may be queued. An end of stream or an error leaves it
    // false, so the next read asks the socket again.
    drained_ = !done || (*done && **done > 0 && **done < wanted);
    drained_at_ = io_.runtime_polls();
}

// May send only the front part of the bytes; the count tells how much went. write_all is the one
// that carries on to the end.
Task<std::expected<std::size_t, std::error_code>> TcpStream::write(
    std::span<const std::byte> bytes) {
    for (;;) {
        if (auto done = try_send(io_.fd(), bytes))
            co_return *done;
        co_await io_.writable();
    }
}

// An empty optional means the socket has no room now; nothing was sent and nobody is set waiting.
std::optional<std::expected<std::size_t, std::error_code>> TcpStream::try_write(
    std::span<const std::byte> bytes) {
    return try_send(io_.fd(), bytes);
}

// Sends in place rather than through write(): a send that finds room, the usual case,
// costs no task frame of its own.
Task<std::expected<void, std::error_code>> TcpStream::write_all(std::span<const std::byte> bytes) {
    // Each pass cuts off what went out: if 600 of 1000 bytes are sent, 400 are left for the next.
    // Empty input succeeds without a system call. The span only refers to the bytes, so they must
    // outlive the task.
    while (!bytes.empty()) {
        auto done = try_send(io_.fd(), bytes);
        if (!done) {
            co_await io_.writable();
            continue;
        }
        // The error does not say how much was sent before it, so the caller cannot resume from a
        // known place.
        if (!*done)
            co_return std::unexpected(done->error());
        bytes = bytes.subspan(**done);
    }
    co_return std::expected<void, std::error_code>{};
}

std::expected<void, std::error_code> TcpStream::set_nodelay(bool enabled) {
    return detail::set_nodelay(io_.fd(), enabled);
}

// Closes the sending side only: the peer reads an end of stream, while this side can still
// receive.
std::expected<void, std::error_code> TcpStream::shutdown_write() {
    if (::shutdown(io_.fd(), SHUT_WR) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<SocketAddress, std::error_code> TcpStream::local_address() const {
    return detail::local_address(io_.fd());
}

std::expected<SocketAddress, std::error_code> TcpStream::peer_address() const {
    return detail::peer_address(io_.fd());
}

std::expected<TcpListener, std::error_code> TcpListener::bind(ReadinessRuntime& runtime,
                                                              const SocketAddress& address,
                                                              int backlog) {
    auto fd = detail::bound_socket(address, SOCK_STREAM, true);
    if (!fd)
        return std::unexpected(fd.error());
    if (::listen(fd->get(), backlog) != 0)
        return std::unexpected(last_error());
    auto io = RegisteredFd::adopt(runtime, std::move(*fd));
    if (!io)
        return std::unexpected(io.error());
    return TcpListener(std::move(*io));
}

Task<std::expected<TcpStream, std::error_code>> TcpListener::accept() {
    ReadinessRuntime& runtime = current_readiness_runtime();
    for (;;) {
        // On Linux an accepted socket does not inherit nonblocking mode from its listener. Without
        // the flag here, a receive with nothing queued would block the whole thread instead of
        // answering EAGAIN.
        UniqueFd fd(::accept4(io_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.valid())
            co_return TcpStream::adopt(runtime, std::move(fd));
        // ECONNABORTED concerns one connection that was dropped while queued, not the listener, so
        // the next one is tried.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (!would_block(errno))
            co_return std::unexpected(last_error());
        co_await io_.readable();
    }
}

std::expected<SocketAddress, std::error_code> TcpListener::local_address() const {
    return detail::local_address(io_.fd());
}

std::expected<UdpSocket, std::error_code> UdpSocket::bind(ReadinessRuntime& runtime,
                                                          const SocketAddress& address) {
    auto fd = detail::bound_socket(address, SOCK_DGRAM, true);
    if (!fd)
        return std::unexpected(fd.error());
    auto io = RegisteredFd::adopt(runtime, std::move(*fd));
    if (!io)
        return std::unexpected(io.error());
    return UdpSocket(std::move(*io));
}

// The peer is copied into the task's frame and survives a wait; the datagram's bytes are only
// referred to and must outlive the task.
Task<std::expected<std::size_t, std::error_code>> UdpSocket::send_to(
    std::span<const std::byte> datagram, SocketAddress peer) {
    for (;;) {
        if (auto done = try_io([&] {
                return ::sendto(io_.fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                peer.native(), peer.native_length());
            }))
            co_return *done;
        co_await io_.writable();
    }
}

// A datagram longer than the buffer is cut: 1500 bytes into a buffer of 1200 answer 1200, and the
// rest is gone. A count of 0 can be an empty datagram; it is no end of stream.
Task<std::expected<ReceivedDatagram, std::error_code>> UdpSocket::receive_from(
    std::span<std::byte> buffer) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    for (;;) {
        auto done = try_io([&] {
            // recvfrom overwrites the length with the size of the address, so each try has to
            // start from the full capacity.
            length = sizeof storage;
            return ::recvfrom(io_.fd(), buffer.data(), buffer.size(), 0,
                              reinterpret_cast<sockaddr*>(&storage), &length);
        });
        if (done) {
            if (!*done)
                co_return std::unexpected(done->error());
            auto peer =
                SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&storage), length);
            // A sender address that cannot be converted does not cost the datagram: it is
            // delivered with a default address.
            co_return ReceivedDatagram{**done, peer.value_or(SocketAddress())};
        }
        co_await io_.readable();
    }
}

std::expected<SocketAddress, std::error_code> UdpSocket::local_address() const {
    return detail::local_address(io_.fd());
}

}  // namespace quorvelin::runtime::readiness
