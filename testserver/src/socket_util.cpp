/*
 * Wraps the socket calls that the server's loops share: owned descriptors, loopback binding, a
 * stop signal and a wait that heeds it. Sockets are created non-blocking, so a loop tries its call
 * first and turns to wait_fd when there is nothing to do. The stop signal is an eventfd that is
 * written but not read here, which is why one raise ends the waits of every thread polling it.
 */
#include "socket_util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorvelin::testserver {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Reads errno itself, so it has to be called straight after the failing call, before anything else
// can overwrite the value.
std::string errno_text(std::string_view what) {
    return std::string(what) + ": " + std::system_category().message(errno);
}

void block_broken_pipe_signal() {
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
}

std::expected<StopSignal, std::string> StopSignal::create() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd)
        return std::unexpected(errno_text("eventfd"));
    return StopSignal(std::move(fd));
}

void StopSignal::raise() const {
    const std::uint64_t one = 1;
    // Only fails when the counter would overflow, which a raised signal never needs.
    [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

namespace {

std::expected<UniqueFd, std::string> bind_one(int family, int type, std::uint16_t port) {
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return std::unexpected(errno_text("socket"));
    const int on = 1;
    // Lets a restarted server bind its TCP port again while old connections linger in TIME_WAIT.
    if (type == SOCK_STREAM)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int result = -1;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        result = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (result != 0)
        return std::unexpected(errno_text("bind"));
    if (type == SOCK_STREAM && ::listen(fd.get(), 128) != 0) {
        return std::unexpected(errno_text("listen"));
    }
    return fd;
}

std::uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

std::expected<LoopbackSockets, std::string> bind_loopback(int type, std::uint16_t port) {
    auto v4 = bind_one(AF_INET, type, port);
    if (!v4)
        return std::unexpected(v4.error());
    LoopbackSockets sockets;
    // IPv4 binds first to settle the number. With port 0 the kernel might pick 40123, and IPv6 is
    // then asked for 40123 too.
    sockets.port = bound_port(v4->get());
    sockets.sockets.push_back(std::move(*v4));
    // IPv6 loopback is optional: a host without it still serves 127.0.0.1.
    if (auto v6 = bind_one(AF_INET6, type, sockets.port))
        sockets.sockets.push_back(std::move(*v6));
    return sockets;
}

WaitResult wait_fd(int fd, short events, const StopSignal& stop,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        // poll skips a negative descriptor, so passing -1 as `fd` gives a sleep that the stop
        // signal can interrupt.
        std::array<pollfd, 2> fds{{{stop.fd(), POLLIN, 0}, {fd, events, 0}}};
        int timeout_ms = -1;
        if (deadline) {
            // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would report the timeout
            // early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return WaitResult::TimedOut;
            // The cap keeps the value within int. A deadline 150 seconds away is waited for in
            // rounds of 60, 60 and 30.
            timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0 && errno != EINTR)
            return WaitResult::Stopped;
        // Checked before the descriptor, so a stop wins when both are ready. After EINTR both
        // fields are still zero and the loop polls again.
        if (fds[0].revents != 0)
            return WaitResult::Stopped;
        if (fds[1].revents != 0)
            return WaitResult::Ready;
    }
}

}  // namespace quorvelin::testserver
