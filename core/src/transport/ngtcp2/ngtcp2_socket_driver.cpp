#include "quorvelin/core/transport/ngtcp2/ngtcp2_socket_driver.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <coroutine>
#include <utility>

#include "quorvelin/runtime/socket_options.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::core {
namespace {

// A connected socket reports an ICMP refusal from the peer on its next send or receive.
// It says nothing QUIC acts on (the handshake times out, or the idle timeout ends the
// connection), so it counts as a full or empty socket.
bool transient(int error) {
    return error == EAGAIN || error == EINTR || error == ECONNREFUSED || error == ENOBUFS;
}

}  // namespace

std::expected<std::unique_ptr<Ngtcp2SocketDriver>, std::error_code> Ngtcp2SocketDriver::bind_for(
    runtime::ReadinessRuntime& runtime, const runtime::SocketAddress& peer) {
    auto fd = runtime::detail::bound_socket(runtime::SocketAddress::unspecified_like(peer),
                                            SOCK_DGRAM, true);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    // Connected, the kernel routes once rather than per datagram, and sends need no address.
    if (::connect(fd->get(), peer.native(), peer.native_length()) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    auto registered = runtime::readiness::RegisteredFd::adopt(runtime, std::move(*fd), false);
    if (!registered) {
        return std::unexpected(registered.error());
    }
    return std::unique_ptr<Ngtcp2SocketDriver>(new Ngtcp2SocketDriver(std::move(*registered)));
}

Ngtcp2SocketDriver::Ngtcp2SocketDriver(runtime::readiness::RegisteredFd socket)
    : socket_(std::move(socket)),
      receive_space_(kBatch * kReceiveSize),
      send_space_(kBatch * kSendSize) {}

Ngtcp2SocketDriver::~Ngtcp2SocketDriver() = default;

std::expected<runtime::SocketAddress, std::error_code> Ngtcp2SocketDriver::local_address() const {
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

void Ngtcp2SocketDriver::note_error(int error) {
    if (!transient(error) && !failure_) {
        failure_ = std::error_code(error, std::system_category());
    }
}

std::size_t Ngtcp2SocketDriver::receive() {
    if (emptied_at_ && !socket_.read_event_pending()) {
        // Found empty, and no edge since: the next edge brings what arrives.
        drained_ = true;
        return 0;
    }
    // An event from here on is news: datagrams this receive does not see.
    static_cast<void>(socket_.take_read_event());
    std::array<iovec, kBatch> vectors{};
    std::array<mmsghdr, kBatch> messages{};
    for (std::size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {receive_space_.data() + i * kReceiveSize, kReceiveSize};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int count = 0;
    do {
        count = ::recvmmsg(socket_.fd(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        const int error = errno;
        note_error(error);
        // A refusal stands in for the datagrams behind it: the next round reads on.
        drained_ = error != ECONNREFUSED;
        emptied_at_ = error == EAGAIN ? std::optional(socket_.runtime_polls()) : std::nullopt;
        return 0;
    }
    // A non-blocking receive stops short of its batch only at the socket's end.
    const auto received = static_cast<std::size_t>(count);
    drained_ = received < kBatch;
    emptied_at_ = drained_ ? std::optional(socket_.runtime_polls()) : std::nullopt;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < received; ++i) {
        // A datagram cut short cannot be authenticated: it is dropped as lost.
        if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
            continue;
        }
        if (kept != i) {
            std::copy_n(receive_space_.data() + i * kReceiveSize, messages[i].msg_len,
                        receive_space_.data() + kept * kReceiveSize);
        }
        received_lengths_[kept++] = messages[i].msg_len;
    }
    taken_ = taken_ || kept > 0;
    return kept;
}

std::span<const std::uint8_t> Ngtcp2SocketDriver::received(std::size_t index) const {
    return {receive_space_.data() + index * kReceiveSize, received_lengths_[index]};
}

std::optional<std::span<std::uint8_t>> Ngtcp2SocketDriver::send_buffer() {
    if (queued_ == kBatch && !flush()) {
        return std::nullopt;
    }
    return std::span(send_space_.data() + queued_ * kSendSize, kSendSize);
}

void Ngtcp2SocketDriver::commit_send(std::size_t length) {
    if (length > 0) {
        send_lengths_[queued_++] = length;
    }
}

bool Ngtcp2SocketDriver::flush() {
    while (queued_ > 0) {
        std::array<iovec, kBatch> vectors{};
        std::array<mmsghdr, kBatch> messages{};
        for (std::size_t i = 0; i < queued_; ++i) {
            vectors[i] = {send_space_.data() + i * kSendSize, send_lengths_[i]};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int count = 0;
        do {
            count = ::sendmmsg(socket_.fd(), messages.data(), static_cast<unsigned>(queued_),
                               MSG_DONTWAIT);
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            const int error = errno;
            if (error == EAGAIN || error == ENOBUFS) {
                return false;  // kept until the socket has room
            }
            note_error(error);
            // A refusal or a failure loses the datagram at the front; QUIC recovers it.
            count = 1;
        }
        const auto sent = static_cast<std::size_t>(count);
        for (std::size_t i = sent; i < queued_; ++i) {
            std::copy_n(send_space_.data() + i * kSendSize, send_lengths_[i],
                        send_space_.data() + (i - sent) * kSendSize);
            send_lengths_[i - sent] = send_lengths_[i];
        }
        queued_ -= sent;
    }
    return true;
}

bool Ngtcp2SocketDriver::input_may_wait() {
    if (emptied_at_ && socket_.quiet_since(*emptied_at_)) {
        return false;
    }
    std::byte first{};
    ssize_t peeked = 0;
    do {
        peeked = ::recv(socket_.fd(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    if (peeked >= 0 || errno != EAGAIN) {
        drained_ = false;
        emptied_at_.reset();
        return true;
    }
    return false;
}

// One suspension for everything that ends a wait for the network: the socket's readiness,
// a wake and the deadline. Whichever runs first ends the wait; the others leave the run
// queue and the timers with the awaiter.
class Ngtcp2SocketDriver::NetworkWait {
  public:
    NetworkWait(Ngtcp2SocketDriver& driver, bool wants_write, runtime::Instant until) noexcept
        : driver_(driver),
          readable_(driver.socket_.readable()),
          writable_(driver.socket_.writable()),
          timer_(until, true),
          wants_write_(wants_write) {}
    NetworkWait(const NetworkWait&) = delete;
    NetworkWait& operator=(const NetworkWait&) = delete;
    ~NetworkWait() {
        if (driver_.waiting_ == &woken_) {
            driver_.waiting_ = nullptr;
        }
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> task) {
        readable_.await_suspend(task);
        if (wants_write_) {
            writable_.await_suspend(task);
        }
        runtime::Scheduler& scheduler = runtime::current_scheduler();
        woken_.handle = task;
        driver_.waiting_ = &woken_;
        driver_.waiting_on_ = &scheduler;
        if (timer_.deadline() != runtime::Instant::max()) {
            timer_.ready().handle = task;
            scheduler.add_timer(timer_);
        }
    }
    void await_resume() const noexcept {}

  private:
    Ngtcp2SocketDriver& driver_;
    runtime::readiness::RegisteredFd::ReadinessAwaiter readable_;
    runtime::readiness::RegisteredFd::ReadinessAwaiter writable_;
    runtime::ReadyNode woken_;
    runtime::TimerNode timer_;
    bool wants_write_;
};

runtime::Task<void> Ngtcp2SocketDriver::wait_for_network(runtime::Instant until) {
    // An edge the runtime saw while nobody waited comes only once: waiting would miss it.
    if (socket_.take_read_event()) {
        drained_ = false;
        emptied_at_.reset();
        co_return;
    }
    if (!drained_) {
        // The engine's next round reads on; the pass is used up either way, so a round
        // that finds nothing cannot make this spin.
        drained_ = true;
        co_return;
    }
    if (std::exchange(woken_, false)) {
        co_return;
    }
    // Writability is watched only while datagrams wait for room: each send would
    // otherwise wake the runtime.
    const bool wants_write = queued_ > 0;
    const bool watching = !socket_.watch_writes(wants_write) && wants_write;
    co_await NetworkWait(*this, watching, until);
    if (socket_.read_event_pending()) {
        drained_ = false;
        emptied_at_.reset();
    }
}

void Ngtcp2SocketDriver::wake() {
    if (waiting_ != nullptr) {
        waiting_on_->schedule(*std::exchange(waiting_, nullptr));
    } else {
        woken_ = true;
    }
}

}  // namespace quorvelin::core
