/*
 * Accepts TLS connections on loopback and serves each on a thread of its own. The acceptor thread
 * gives every connection a number and a fault plan, then starts a session that shakes hands,
 * reads, hands its input to the server core and runs the returned reply plans one after another.
 * Replies pass through three stages: plaintext, sealed records in a memory BIO, and records the
 * socket has not yet taken. The shared stop signal ends the waits, and the destructor raises it
 * before joining the threads.
 */
#include "tcp_listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "read_buffer.hpp"

namespace quorvelin::testserver {

namespace {

using Clock = std::chrono::steady_clock;

// One TLS connection, served on its own thread.
class TcpSession {
  public:
    // The core and the stop signal are held by reference and must outlive the session; the plan is
    // copied.
    TcpSession(ServerCore& core, const StopSignal& stop, UniqueFd fd, SslPtr ssl,
               const ConnectionPlan& plan, std::chrono::milliseconds idle_timeout, bool strict)
        : core_(core),
          stop_(stop),
          fd_(std::move(fd)),
          ssl_(std::move(ssl)),
          plan_(plan),
          origin_{Transport::Tcp, plan.id, std::nullopt},
          idle_timeout_(idle_timeout),
          strict_(strict) {}

    // Each way out of a session ends in finish, so its close is logged once. Writes are redirected
    // to memory only after the handshake, whose own messages must go straight to the socket.
    void run() {
        if (plan_.fault.handshake == HandshakeFault::Stall) {
            // Never answer the ClientHello; hold the socket until the client gives up.
            wait_for_peer_close();
            return finish("handshake stalled", true);
        }
        if (!handshake() || !gather_writes())
            return;
        if (plan_.fault.close_after_handshake)
            return close_cleanly();
        serve();
    }

  private:
    bool handshake() {
        for (;;) {
            // While the server as a whole is stalled the handshake makes no progress. The stall is
            // asked for again after the wait, so one that was extended meanwhile still holds.
            if (const auto stalled = core_.stall_end()) {
                if (wait_fd(-1, 0, stop_, *stalled) == WaitResult::Stopped) {
                    finish("server stopped", false);
                    return false;
                }
                continue;
            }
            const int result = SSL_accept(ssl_.get());
            if (result == 1)
                return true;
            const int error = SSL_get_error(ssl_.get(), result);
            short events = 0;
            if (error == SSL_ERROR_WANT_READ)
                events = POLLIN;
            if (error == SSL_ERROR_WANT_WRITE)
                events = POLLOUT;
            // Neither direction is wanted, so this is a real failure and not a socket that would
            // block.
            if (events == 0) {
                finish("handshake failed: " + take_openssl_error("connection closed"), true);
                return false;
            }
            if (wait_fd(fd_.get(), events, stop_, std::nullopt) != WaitResult::Ready) {
                finish("server stopped", false);
                return false;
            }
        }
    }

    // All means nothing is left to send, Blocked that the rest stays queued for another try,
    // Failed that the connection is lost.
    enum class Sent : std::uint8_t { All, Blocked, Failed };

    // Past the handshake, replies collect in memory and leave together before every wait,
    // so those to a batch of requests go out in one record and one write.
    bool gather_writes() {
        BIO* out = BIO_new(BIO_s_mem());
        if (out == nullptr) {
            finish("cannot set up TLS: " + take_openssl_error("BIO_new failed"), false);
            return false;
        }
        // The SSL object takes ownership of the BIO. Only writing changes: reads still come from
        // the socket, while sealed records now stay in memory until send_gathered moves them.
        // Strict mode leaves read-ahead off, so later records remain in the kernel until they are
        // asked for.
        SSL_set0_wbio(ssl_.get(), out);
        // A batch of requests is then taken in a read or two, not two per record.
        if (!strict_)
            SSL_set_read_ahead(ssl_.get(), 1);
        return true;
    }

    // Sends what the session wrote, as far as the socket takes it at once; the rest waits in
    // `output_`.
    Sent send_gathered() {
        if (!seal())
            return Sent::Failed;
        BIO* out = SSL_get_wbio(ssl_.get());
        char* sealed = nullptr;
        const long pending = BIO_get_mem_data(out, &sealed);
        if (pending > 0) {
            std::span<const std::uint8_t> records(reinterpret_cast<const std::uint8_t*>(sealed),
                                                  static_cast<std::size_t>(pending));
            // Nothing held back: the records go straight from the session's buffer, and
            // only what the socket leaves is copied.
            if (output_.empty()) {
                const ssize_t sent = send_now(records);
                // EAGAIN is no failure: it counts as zero bytes sent, and all the records are
                // queued.
                if (sent < 0 && errno != EAGAIN) {
                    (void)BIO_reset(out);
                    return Sent::Failed;
                }
                records = records.subspan(static_cast<std::size_t>(std::max<ssize_t>(sent, 0)));
            }
            // The copy comes before the reset, because `records` points into the BIO's memory. If
            // the socket took 600 of 1000 bytes, the last 400 are queued here. Older output must
            // leave first, which is why the direct send above is tried only with an empty queue.
            output_.insert(output_.end(), records.begin(), records.end());
            (void)BIO_reset(out);
        }
        while (output_sent_ < output_.size()) {
            const ssize_t sent = send_now(std::span(output_).subspan(output_sent_));
            if (sent < 0)
                return errno == EAGAIN ? Sent::Blocked : Sent::Failed;
            // Advancing an offset avoids shifting the buffer after every partial send; it is
            // cleared once all of it is out.
            output_sent_ += static_cast<std::size_t>(sent);
        }
        output_.clear();
        output_sent_ = 0;
        return Sent::All;
    }

    // One send, retried only when interrupted: what it took, or -1 with errno.
    ssize_t send_now(std::span<const std::uint8_t> bytes) {
        for (;;) {
            // MSG_NOSIGNAL turns a write to a reset connection into EPIPE instead of SIGPIPE.
            const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent >= 0 || errno != EINTR)
                return sent;
        }
    }

    // Everything gathered sent, waiting for the socket as needed: Blocked when the server
    // stopped first.
    Sent drain() {
        for (;;) {
            const Sent sent = send_gathered();
            if (sent != Sent::Blocked)
                return sent;
            // There is no deadline, so a peer that stops reading can hold the thread here until it
            // reads again, goes away or the server stops.
            if (wait_fd(fd_.get(), POLLOUT, stop_, std::nullopt) != WaitResult::Ready)
                return Sent::Blocked;
        }
    }

    // drain(), finishing the session when it fails: false then.
    bool flush() {
        switch (drain()) {
            case Sent::All:
                return true;
            case Sent::Failed:
                finish("write failed: connection lost", true);
                return false;
            case Sent::Blocked:
                break;
        }
        finish("server stopped", false);
        return false;
    }

    // Each round takes the first step that applies: sit out a stall, advance the reply under way,
    // close after an error reply, handle a request already buffered, and only then read. The next
    // request is therefore not handled before the plan of the previous one has ended, which keeps
    // pipelined replies in order.
    void serve() {
        idle_since_ = Clock::now();
        bool stop_reading = plan_.fault.stop_reading;
        bool close_after_reply = false;
        ReadBuffer chunk;
        const PlanRunner::Writer writer = [this](std::span<const std::uint8_t> bytes) {
            return write(bytes);
        };
        for (;;) {
            if (const auto stalled = core_.stall_end()) {
                // Replies made before the stall are sent first, so the stall holds back only what
                // comes after it.
                if (!flush())
                    return;
                if (wait_fd(-1, 0, stop_, *stalled) == WaitResult::Stopped)
                    return finish("server stopped", false);
                continue;
            }
            if (!runner_.idle()) {
                switch (runner_.advance(writer, Clock::now())) {
                    // Leaves only the switch, so the same round goes on to the next buffered
                    // request.
                    case PlanRunner::State::Idle:
                        idle_since_ = Clock::now();
                        break;
                    case PlanRunner::State::Paused:
                        // What the plan wrote before the pause has to reach the peer before the
                        // pause begins; otherwise both parts would arrive together after it.
                        if (!flush())
                            return;
                        if (wait_fd(-1, 0, stop_, runner_.resume_at()) == WaitResult::Stopped) {
                            return finish("server stopped", false);
                        }
                        continue;
                    case PlanRunner::State::Blocked:
                        // Makes room by sending, then waits until the socket is writable and
                        // advances the same plan again. If everything went out, the wait returns
                        // at once.
                        if (send_gathered() == Sent::Failed)
                            return finish("write failed: connection lost", true);
                        if (wait_fd(fd_.get(), POLLOUT, stop_, std::nullopt) ==
                            WaitResult::Stopped) {
                            return finish("server stopped", false);
                        }
                        continue;
                    case PlanRunner::State::Close:
                    case PlanRunner::State::Hangup:
                    case PlanRunner::State::Finish:
                        // The connection has no separate streams, so ending the reply's stream and
                        // ending the connection come to the same thing here. The reset states
                        // below are joined for the same reason.
                        return close_cleanly();
                    case PlanRunner::State::Reset:
                    case PlanRunner::State::Stop:
                        return reset();
                    case PlanRunner::State::Drop:
                        return drop();
                    case PlanRunner::State::Failed:
                        return finish("write failed: " + take_openssl_error("connection lost"),
                                      true);
                }
            }
            // Reached only with the runner idle, so the reply to a malformed request is complete
            // before the connection closes.
            if (close_after_reply)
                return close_cleanly();
            if (!stop_reading) {
                if (auto handled =
                        core_.handle_next(std::span(input_).subspan(input_taken_), origin_)) {
                    // Only the offset moves. Three buffered requests of 20 bytes take it to 20, 40
                    // and 60, and the bytes are removed together after the next read.
                    input_taken_ += handled->consumed;
                    runner_.start(std::move(handled->plan));
                    stop_reading = handled->stop_reading;
                    close_after_reply = handled->malformed;
                    continue;
                }
            } else {
                // Input is no longer read, so data from the peer piles up in the kernel. Replies
                // already made still go out first.
                if (!flush())
                    return;
                wait_for_peer_close();
                return finish("peer closed", true);
            }

            // Strict: the reply goes before the next request's first byte is read; otherwise
            // it waits for the socket to run dry, below.
            if (strict_ && !flush())
                return;
            // Strict: a byte at a time, so that nothing past the request under way is taken.
            std::size_t read = 0;
            const int result =
                SSL_read_ex(ssl_.get(), chunk.data(), strict_ ? 1 : chunk.size(), &read);
            if (result == 1) {
                // What the requests before took leaves once per read, not once per request.
                input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::exchange(input_taken_, 0)));
                input_.insert(input_.end(), chunk.data(), chunk.data() + read);
                // Any byte received restarts the idle period, as does the end of a reply plan.
                idle_since_ = Clock::now();
                continue;
            }
            const int error = SSL_get_error(ssl_.get(), result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                const short events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                // The read may have answered something of the session's own (a key update).
                if (!flush())
                    return;
                // A timeout is possible only when idle_end gives a deadline; it closes the
                // connection in the orderly way, with close_notify.
                switch (wait_fd(fd_.get(), events, stop_, idle_end(events))) {
                    case WaitResult::Stopped:
                        return finish("server stopped", false);
                    case WaitResult::TimedOut:
                        return close_cleanly("idle timeout");
                    case WaitResult::Ready:
                        break;
                }
                continue;
            }
            // The peer ended its TLS session properly. Any other error reaching the last return is
            // a lost connection or a broken session.
            if (error == SSL_ERROR_ZERO_RETURN)
                return finish("peer sent close_notify", true);
            return finish("peer closed: " + take_openssl_error("end of stream"), true);
        }
    }

    // Gives the plan runner the number of bytes taken: all of them, 0 when there is no room yet,
    // or nothing when the connection failed. The limit is checked before appending, so it can be
    // passed: with 200 KiB gathered, a write of 100 KiB is still taken whole, and the next write
    // has to send first.
    std::optional<std::size_t> write(std::span<const std::uint8_t> bytes) {
        // A reader that has stopped holds the writer back, as the socket would.
        if (gathered() >= kGatheredMax) {
            const Sent sent = send_gathered();
            if (sent == Sent::Failed)
                return std::nullopt;
            if (sent == Sent::Blocked && gathered() >= kGatheredMax)
                return 0;
        }
        plaintext_.insert(plaintext_.end(), bytes.begin(), bytes.end());
        return bytes.size();
    }

    // Counts what has not reached the socket. With 1000 bytes of plaintext and 5000 of output,
    // 2000 of them sent, the result is 4000.
    std::size_t gathered() const { return plaintext_.size() + output_.size() - output_sent_; }

    // The gathered replies into as few records as they fill.
    bool seal() {
        std::size_t done = 0;
        while (done < plaintext_.size()) {
            std::size_t written = 0;
            // Records go to the memory BIO, so a full socket cannot make this call ask for a
            // retry; any result but 1 is a failure.
            if (SSL_write_ex(ssl_.get(), plaintext_.data() + done, plaintext_.size() - done,
                             &written) != 1)
                return false;
            done += written;
        }
        plaintext_.clear();
        return true;
    }

    void wait_for_peer_close() {
        // Reads nothing: only the peer's FIN or reset, or the stop signal, ends the wait.
        wait_fd(fd_.get(), POLLRDHUP, stop_, std::nullopt);
    }

    // When a wait for the next request ends the connection: only between requests (no
    // part of one read, no reply under way).
    std::optional<Clock::time_point> idle_end(short events) const {
        // A timeout of zero or less turns the limit off. Waiting to write does not count as idle
        // either.
        if (idle_timeout_ <= std::chrono::milliseconds::zero() || events != POLLIN ||
            input_.size() > input_taken_ || !runner_.idle())
            return std::nullopt;
        return idle_since_ + idle_timeout_;
    }

    void close_cleanly(std::string reason = "server closed") {
        (void)seal();
        // The order matters: replies are sealed before this queues close_notify, since nothing can
        // be written after it. Draining then sends both, and the FIN follows last. The peer's own
        // close_notify is not waited for.
        SSL_shutdown(ssl_.get());
        (void)drain();
        ::shutdown(fd_.get(), SHUT_WR);
        finish(std::move(reason), false);
    }

    // No close_notify: the peer sees the stream end mid-session.
    void drop() {
        (void)drain();
        ::shutdown(fd_.get(), SHUT_WR);
        finish("server dropped the connection", false);
    }

    void reset() {
        (void)drain();
        // Lingering for zero seconds makes the close send RST instead of FIN and discards what the
        // kernel has not sent yet. The drain above passes earlier replies to the kernel first, but
        // does not guarantee that they arrive.
        const linger abort{1, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        finish("server reset", false);
    }

    // Logged once the socket is closed: a test that waits for the end then finds it has
    // left (a reset's RST with it).
    void finish(std::string reason, bool by_peer) {
        // The SSL object goes first because it still refers to the descriptor. SSL_set_fd does not
        // hand over ownership, so the socket is closed by the next line. Callers return right
        // after finish, as neither member can be used again.
        ssl_.reset();
        fd_ = UniqueFd();
        core_.log_close(origin_, 0, std::move(reason), by_peer);
    }

    // The level at which write stops taking more and tries to send, so a peer that does not read
    // cannot make the buffers grow without end.
    static constexpr std::size_t kGatheredMax = 256 * 1024;

    ServerCore& core_;
    const StopSignal& stop_;
    UniqueFd fd_;
    SslPtr ssl_;
    ConnectionPlan plan_;
    Origin origin_;
    // Received plaintext; past input_taken_ it holds requests not yet handled, the last perhaps
    // incomplete.
    Bytes input_;
    std::size_t input_taken_ = 0;  // bytes at the front of `input_` already handled
    // Reply bytes not yet encrypted; seal empties it.
    Bytes plaintext_;
    // Sealed records the socket would not take; the first output_sent_ bytes of it have already
    // gone.
    Bytes output_;
    std::size_t output_sent_ = 0;
    PlanRunner runner_;
    std::chrono::milliseconds idle_timeout_;
    bool strict_;
    Clock::time_point idle_since_{};
};

}  // namespace

// The listener is created before the TLS context because the context receives a pointer to its
// lookup_ member, which must stay at one address. The thread starts last, once context_ is set,
// since sessions create their SSL objects from it. If the context fails, the listener is destroyed
// with no thread to join.
std::expected<std::unique_ptr<TcpListener>, std::string> TcpListener::start(
    ServerCore& core, const CertificateSet& certificates, std::uint16_t port,
    std::chrono::milliseconds idle_timeout, bool strict) {
    auto stop = StopSignal::create();
    if (!stop)
        return std::unexpected(stop.error());
    auto sockets = bind_loopback(SOCK_STREAM, port);
    if (!sockets)
        return std::unexpected("TCP listener: " + sockets.error());
    std::unique_ptr<TcpListener> listener(
        new TcpListener(core, std::move(*stop), std::move(*sockets), idle_timeout, strict));
    auto context = make_server_context(TLS_server_method(), certificates, &listener->lookup_);
    if (!context)
        return std::unexpected("TCP listener: " + context.error());
    listener->context_ = std::move(*context);
    listener->acceptor_ = std::thread([raw = listener.get()] { raw->accept_loop(); });
    return listener;
}

TcpListener::TcpListener(ServerCore& core, StopSignal stop, LoopbackSockets sockets,
                         std::chrono::milliseconds idle_timeout, bool strict)
    : core_(core),
      stop_(std::move(stop)),
      sockets_(std::move(sockets)),
      port_(sockets_.port),
      idle_timeout_(idle_timeout),
      strict_(strict),
      lookup_([](SSL* ssl) { return attached_plan(ssl); }) {}

// The acceptor is joined first so that no connection can be added afterwards. Then all sessions
// are joined; the raised signal ends their waits, and this blocks until the last one is done.
TcpListener::~TcpListener() {
    stop_.raise();
    if (acceptor_.joinable())
        acceptor_.join();
    reap(true);
}

void TcpListener::accept_loop() {
    std::vector<pollfd> fds;
    fds.push_back({stop_.fd(), POLLIN, 0});
    for (const auto& socket : sockets_.sockets)
        fds.push_back({socket.get(), POLLIN, 0});
    for (;;) {
        // The one-second timeout lets finished sessions be joined even when no new client arrives.
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0)
            return;
        reap(false);
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            // The listening sockets are non-blocking, so a client that vanished after the poll
            // gives an error here and does not hang the loop.
            UniqueFd fd(::accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd)
                continue;
            // Turns off Nagle's algorithm, so a small reply is not held back until earlier data is
            // acknowledged.
            const int on = 1;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const std::uint64_t id = core_.accept_connection(Transport::Tcp);
            // A connection for which no fault is waiting gets a default ConnectionFault.
            ConnectionPlan plan{
                Transport::Tcp, id,
                core_.faults().take(Transport::Tcp, id).value_or(ConnectionFault{})};
            auto connection = std::make_unique<Connection>();
            Connection* raw = connection.get();
            // Held until the thread is assigned, so whoever takes the lock next does not find an
            // entry without its thread.
            std::lock_guard lock(connections_mutex_);
            connections_.push_back(std::move(connection));
            // `raw` stays valid while the container grows, because the Connection itself lives on
            // the heap. Setting `done` is the thread's last act, so the join that follows it is
            // short.
            raw->thread = std::thread([this, raw, fd = std::move(fd), plan]() mutable {
                serve(std::move(fd), plan);
                raw->done = true;
            });
        }
    }
}

void TcpListener::serve(UniqueFd fd, ConnectionPlan plan) {
    // Handshake messages are written by OpenSSL itself, without MSG_NOSIGNAL, so this thread has
    // to block the signal.
    block_broken_pipe_signal();
    SslPtr ssl(SSL_new(context_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
        // The connection was already logged as accepted, so its end is logged here too; no session
        // exists yet to do it.
        core_.log_close(Origin{Transport::Tcp, plan.id, std::nullopt}, 0,
                        "cannot set up TLS: " + take_openssl_error("SSL_new failed"), false);
        return;
    }
    // The SSL object gets a pointer to this function's own `plan`, which lookup_ reads back
    // through attached_plan. The session owns the SSL object and is destroyed before the
    // parameter, so the pointer holds for as long as it is needed.
    attach_plan(ssl.get(), &plan);
    TcpSession session(core_, stop_, std::move(fd), std::move(ssl), plan, idle_timeout_, strict_);
    session.run();
}

// Without `all` only finished sessions are joined, so the acceptor is not held up by active ones.
// Joining under the lock cannot deadlock, because session threads do not take this mutex.
void TcpListener::reap(bool all) {
    std::lock_guard lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (all || (*it)->done) {
            if ((*it)->thread.joinable())
                (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace quorvelin::testserver
