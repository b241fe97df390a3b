/*
 * Carries TCP and UDP traffic over io_uring. An asynchronous call puts its buffer and address in a
 * heap-allocated operation, fills a submission entry that points into it, and gives the operation
 * to the runtime until completion. It comes back with the result, where a negative value becomes
 * an error code. Binding, listening and shutdown are direct calls that complete before returning.
 */
#include "quorvelin/runtime/completion_net.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "quorvelin/runtime/errors.hpp"
#include "quorvelin/runtime/socket_options.hpp"

namespace quorvelin::runtime::completion {

namespace {

using Operation = detail::RingOperation;
// Caps a single read: a 1 MiB caller buffer receives at most 262144 bytes per call, so a caller
// that wants it full has to loop.
constexpr std::size_t kMaxReadChunk = 256 * 1024;

CompletionRuntime& current_completion_runtime() {
    // The socket calls that wait must run on a thread with a current completion runtime, since
    // their entries go to that runtime's ring.
    CompletionRuntime* runtime = CompletionRuntime::current();
    if (runtime == nullptr)
        internal_fault("a completion socket was used outside a completion runtime");
    return *runtime;
}

// The address is copied into the operation because the submission entry holds only a pointer to
// it.
void store_address(Operation& operation, const SocketAddress& address) noexcept {
    std::memcpy(&operation.address, address.native(), address.native_length());
    operation.address_length = address.native_length();
}

}  // namespace

Task<std::expected<TcpStream, std::error_code>> TcpStream::connect(SocketAddress address) {
    CompletionRuntime& runtime = current_completion_runtime();
    auto fd = detail::open_socket(address.family(), SOCK_STREAM, false);
    if (!fd)
        co_return std::unexpected(fd.error());
    auto operation = std::make_unique<Operation>();
    store_address(*operation, address);
    io_uring_sqe& entry = runtime.prepare(*operation);
    io_uring_prep_connect(&entry, fd->get(), reinterpret_cast<const sockaddr*>(&operation->address),
                          operation->address_length);
    // Moving the unique_ptr leaves the operation at the same place in memory, so the pointers
    // already written into the entry stay valid.
    auto done = co_await runtime.wait(std::move(operation));
    if (done->result < 0)
        co_return std::unexpected(ring_error(done->result));
    co_return TcpStream(std::move(*fd));
}

// A result of 0 means the peer has ended its stream, or that the caller's buffer was empty.
Task<std::expected<std::size_t, std::error_code>> TcpStream::read(std::span<std::byte> buffer) {
    CompletionRuntime& runtime = current_completion_runtime();
    auto operation = std::make_unique<Operation>();
    // A read may return less than asked; bounding the operation's own buffer keeps a
    // large caller buffer from being mirrored in full.
    operation->buffer.resize(std::min(buffer.size(), kMaxReadChunk));
    io_uring_sqe& entry = runtime.prepare(*operation);
    io_uring_prep_recv(&entry, fd_.get(), operation->buffer.data(), operation->buffer.size(), 0);
    auto done = co_await runtime.wait(std::move(operation));
    if (done->result < 0)
        co_return std::unexpected(ring_error(done->result));
    // The receive was limited to the operation's buffer, which is no larger than the caller's, so
    // the copy below fits.
    const auto count = static_cast<std::size_t>(done->result);
    std::copy_n(done->buffer.begin(), count, buffer.begin());
    co_return count;
}

Task<std::expected<std::size_t, std::error_code>> TcpStream::write(
    std::span<const std::byte> bytes) {
    CompletionRuntime& runtime = current_completion_runtime();
    auto operation = std::make_unique<Operation>();
    // From here on the kernel reads this copy and not the caller's memory, even if the waiting
    // task is destroyed.
    operation->buffer.assign(bytes.begin(), bytes.end());
    io_uring_sqe& entry = runtime.prepare(*operation);
    // MSG_NOSIGNAL makes a closed connection come back as an error instead of raising SIGPIPE,
    // which ends the process by default.
    io_uring_prep_send(&entry, fd_.get(), operation->buffer.data(), operation->buffer.size(),
                       MSG_NOSIGNAL);
    auto done = co_await runtime.wait(std::move(operation));
    if (done->result < 0)
        co_return std::unexpected(ring_error(done->result));
    co_return static_cast<std::size_t>(done->result);
}

// Repeats write() on what is left: if 60 of 100 bytes go out, the next round copies and sends the
// last 40. Empty input succeeds without a send. After an error, the bytes already sent are not
// reported.
Task<std::expected<void, std::error_code>> TcpStream::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        auto written = co_await write(bytes);
        if (!written)
            co_return std::unexpected(written.error());
        // No progress on a non-empty span would otherwise loop forever.
        if (*written == 0)
            co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
        bytes = bytes.subspan(*written);
    }
    co_return std::expected<void, std::error_code>{};
}

std::expected<void, std::error_code> TcpStream::set_nodelay(bool enabled) {
    return detail::set_nodelay(fd_.get(), enabled);
}

std::expected<void, std::error_code> TcpStream::shutdown_write() {
    // Closes only the sending half: the peer sees the end of the stream, while this side can still
    // read.
    if (::shutdown(fd_.get(), SHUT_WR) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<SocketAddress, std::error_code> TcpStream::local_address() const {
    return detail::local_address(fd_.get());
}

std::expected<TcpListener, std::error_code> TcpListener::bind(const SocketAddress& address,
                                                              int backlog) {
    auto fd = detail::bound_socket(address, SOCK_STREAM, false);
    if (!fd)
        return std::unexpected(fd.error());
    if (::listen(fd->get(), backlog) != 0)
        return std::unexpected(last_error());
    return TcpListener(std::move(*fd));
}

Task<std::expected<TcpStream, std::error_code>> TcpListener::accept() {
    CompletionRuntime& runtime = current_completion_runtime();
    auto operation = std::make_unique<Operation>();
    io_uring_sqe& entry = runtime.prepare(*operation);
    // The peer's address is not requested, hence the null pointers. SOCK_CLOEXEC keeps the
    // accepted descriptor from being inherited by a program started with exec.
    io_uring_prep_accept(&entry, fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    auto done = co_await runtime.wait(std::move(operation));
    if (done->result < 0)
        co_return std::unexpected(ring_error(done->result));
    // A non-negative result is the new descriptor itself, so it gets its owner at once.
    co_return TcpStream(UniqueFd(done->result));
}

std::expected<SocketAddress, std::error_code> TcpListener::local_address() const {
    return detail::local_address(fd_.get());
}

std::expected<UdpSocket, std::error_code> UdpSocket::bind(const SocketAddress& address) {
    auto fd = detail::bound_socket(address, SOCK_DGRAM, false);
    if (!fd)
        return std::unexpected(fd.error());
    return UdpSocket(std::move(*fd));
}

std::expected<UdpSocket, std::error_code> UdpSocket::bind(std::string_view address) {
    auto parsed = SocketAddress::parse(address);
    if (!parsed)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return bind(*parsed);
}

Task<std::expected<std::size_t, std::error_code>> UdpSocket::send_to(
    std::vector<std::byte> datagram, SocketAddress peer) {
    CompletionRuntime& runtime = current_completion_runtime();
    auto operation = std::make_unique<Operation>();
    // Taking over the vector's storage avoids a second copy of the payload.
    operation->buffer = std::move(datagram);
    store_address(*operation, peer);
    // Comes after the buffer and address are in place, as the message refers to both.
    operation->point_message_at_buffer(operation->address_length);
    io_uring_sqe& entry = runtime.prepare(*operation);
    io_uring_prep_sendmsg(&entry, fd_.get(), &operation->message, MSG_NOSIGNAL);
    auto done = co_await runtime.wait(std::move(operation));
    if (done->result < 0)
        co_return std::unexpected(ring_error(done->result));
    co_return static_cast<std::size_t>(done->result);
}

Task<std::expected<std::size_t, std::error_code>> UdpSocket::send_to(
    std::span<const std::byte> datagram, SocketAddress peer) {
    // This overload is a plain function, so the bytes are copied during the call and the caller's
    // span need not outlive it, even if the task is awaited later.
    return send_to(std::vector<std::byte>(datagram.begin(), datagram.end()), peer);
}

Task<std::expected<Datagram, std::error_code>> UdpSocket::receive_from(std::size_t capacity) {
    CompletionRuntime& runtime = current_completion_runtime();
    auto operation = std::make_unique<Operation>();
    // Sets the largest datagram returned whole: with a capacity of 1500, one of 2000 bytes yields
    // its first 1500 and the kernel discards the rest.
    operation->buffer.resize(capacity);
    // Offers the full address storage, as the sender's family is not known yet; the kernel then
    // replaces the length with the one it used.
    operation->point_message_at_buffer(sizeof operation->address);
    io_uring_sqe& entry = runtime.prepare(*operation);
    io_uring_prep_recvmsg(&entry, fd_.get(), &operation->message, 0);
    auto done = co_await runtime.wait(std::move(operation));
    if (done->result < 0)
        co_return std::unexpected(ring_error(done->result));
    // Trims the buffer to the bytes received. Zero is a valid result here, since UDP allows empty
    // datagrams.
    done->buffer.resize(static_cast<std::size_t>(done->result));
    auto peer = SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&done->address),
                                           done->message.msg_namelen);
    // A sender address that cannot be converted becomes a default one, so the payload is still
    // delivered.
    co_return Datagram{std::move(done->buffer), peer.value_or(SocketAddress())};
}

std::expected<SocketAddress, std::error_code> UdpSocket::local_address() const {
    return detail::local_address(fd_.get());
}

}  // namespace quorvelin::runtime::completion
