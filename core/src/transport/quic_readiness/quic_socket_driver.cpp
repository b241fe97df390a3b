#include "quorvelin/core/transport/quic_readiness/quic_socket_driver.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <coroutine>
#include <cstddef>
#include <utility>

#include "quorvelin/core/tls/openssl_handles.hpp"
#include "quorvelin/runtime/socket_options.hpp"

namespace quorvelin::core {
namespace {

long forward_control(BIO* filter, int command, long number, void* pointer) {
    return BIO_ctrl(BIO_next(filter), command, number, pointer);
}

// A connected socket reports an ICMP refusal from the peer on its next send or receive;
// an unconnected one never does. A refusal says nothing QUIC acts on (the handshake times
// out, or the idle timeout ends the connection), so OpenSSL is told what a full or empty
// socket tells it, and its next call goes on. Returns the failed call's socket error, if any.
int refused_as_retry(int result) {
    const unsigned long error = result == 0 ? ERR_peek_last_error() : 0;
    const int reason = error != 0 && ERR_SYSTEM_ERROR(error) ? ERR_GET_REASON(error) : 0;
    if (reason == ECONNREFUSED) {
        ERR_raise(ERR_LIB_BIO, BIO_R_NON_FATAL);
    }
    return reason;
}

int forward_send(BIO* filter, BIO_MSG* messages, std::size_t stride, std::size_t count,
                 std::uint64_t flags, std::size_t* sent) {
    BIO* next = BIO_next(filter);
    const int result = BIO_sendmmsg(next, messages, stride, count, flags, sent);
    BIO_clear_retry_flags(filter);
    BIO_copy_next_retry(filter);
    static_cast<void>(refused_as_retry(result));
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
    // Connected, the kernel routes once rather than per datagram, and OpenSSL sends without
    // an address.
    if (::connect(fd->get(), peer.native(), peer.native_length()) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    auto registered = runtime::readiness::RegisteredFd::adopt(runtime, std::move(*fd), false);
    if (!registered) {
        return std::unexpected(registered.error());
    }
    return std::unique_ptr<QuicSocketDriver>(new QuicSocketDriver(std::move(*registered)));
}

int QuicSocketDriver::receive_through(BIO* filter, BIO_MSG* messages, std::size_t stride,
                                      std::size_t count, std::uint64_t flags,
                                      std::size_t* received) {
    auto* self = static_cast<QuicSocketDriver*>(BIO_get_data(filter));
    if (self->emptied_at_ && !self->socket_.read_event_pending()) {
        // Found empty, and no edge since: nothing to take that the next edge will not bring.
        // Answered as the socket answers an empty receive.
        *received = 0;
        ERR_raise(ERR_LIB_BIO, BIO_R_NON_FATAL);
        BIO_clear_retry_flags(filter);
        BIO_set_retry_read(filter);
        self->drained_ = true;
        return 0;
    }
    // An event from here on is news: datagrams this receive does not see.
    static_cast<void>(self->socket_.take_read_event());
    const int result = BIO_recvmmsg(BIO_next(filter), messages, stride, count, flags, received);
    BIO_clear_retry_flags(filter);
    BIO_copy_next_retry(filter);
    const int error = refused_as_retry(result);
    // A non-blocking receive stops short of its batch only at the socket's end (or on an
    // error, which the socket reports again on the next one). A refusal is reported once,
    // in place of the datagrams behind it: the next round reads on.
    self->drained_ = error != ECONNREFUSED && (result == 0 || *received < count);
    const bool emptied = result == 0 ? error == EAGAIN : *received < count;
    self->taken_ = self->taken_ || (result == 1 && *received > 0);
    self->emptied_at_ = emptied ? std::optional(self->socket_.runtime_polls()) : std::nullopt;
    return result;
}

bool QuicSocketDriver::input_may_wait() {
    if (emptied_at_ && socket_.quiet_since(*emptied_at_)) {
        return false;
    }
    std::byte first{};
    ssize_t peeked = 0;
    do {
        peeked = ::recv(socket_.fd(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    // An error waiting on the socket is news for OpenSSL too.
    if (peeked >= 0 || errno != EAGAIN) {
        // The next receive must take it.
        drained_ = false;
        emptied_at_.reset();
        return true;
    }
    return false;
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

// One suspension for everything that ends a wait for the network: the socket's readiness,
// a wake and the deadline. Each has its own node that resumes the engine's task; whichever
// runs first ends the wait, and the others leave the run queue and the timers with the
// awaiter, before they could resume the task again.
class QuicSocketDriver::NetworkWait {
  public:
    NetworkWait(QuicSocketDriver& driver, bool wants_write, runtime::Instant until) noexcept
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
    QuicSocketDriver& driver_;
    runtime::readiness::RegisteredFd::ReadinessAwaiter readable_;
    runtime::readiness::RegisteredFd::ReadinessAwaiter writable_;
    runtime::ReadyNode woken_;
    runtime::TimerNode timer_;
    bool wants_write_;
};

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
    if (std::exchange(woken_, false)) {
        co_return;
    }
    // Writability is watched only while OpenSSL has datagrams the socket refused: each
    // send would otherwise wake the runtime.
    const bool wants_write = connection_ != nullptr && SSL_net_write_desired(connection_) == 1;
    const bool watching = !socket_.watch_writes(wants_write) && wants_write;
    co_await NetworkWait(*this, watching, until);
    if (socket_.read_event_pending()) {
        // Datagrams arrived, and no receive has seen them yet.
        drained_ = false;
        emptied_at_.reset();
    }
}

void QuicSocketDriver::wake() {
    if (waiting_ != nullptr) {
        // The connection's close may come from outside the runtime.
        waiting_on_->schedule(*std::exchange(waiting_, nullptr));
    } else {
        woken_ = true;
    }
}

}  // namespace quorvelin::core
