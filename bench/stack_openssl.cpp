// TLS over TCP and QUIC on plain OpenSSL: the raw clients and the smallest servers of
// quic_stacks_bench, all non-blocking and driven by poll(2), nothing of ours in between.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>

#include "quorvelin/protocol/response_header.hpp"
#include "stacks.hpp"

namespace quorvelin::bench::stacks {

// Runs the benchmark's loopback endpoints: servers that each answer one connection on their own
// thread, and clients that push a number of requests through it and return once the last response
// is in. The start and connect functions build context, socket and SSL objects, and on success
// hand ownership to the object they return, whose destructor releases them. Data moves through
// Pipe: fill collects decrypted bytes, the answerer or response_frame_length finds whole messages
// in them, and flush sends what is queued. Every loop repeats such passes and sleeps in poll only
// after one that made no progress. A server must be started first, because its port is chosen by
// the kernel and read back through port().
ServerThread::ServerThread(int cpu, std::function<void(int)> serve) {
    if (::pipe(stop_) != 0)
        stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this, cpu, serve = std::move(serve)] {
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            ::sched_setaffinity(0, sizeof set, &set);
        }
        // The clock must be stored before tid_, since the constructor takes a non-zero tid_ as the
        // sign that the thread's fields are filled in.
        pthread_getcpuclockid(pthread_self(), &clock_);
        clock_ready_ = true;
        tid_ = ::gettid();
        serve(stop_[0]);
    });
    // Holds the constructor until the thread has published its id, so cpu_seconds has a valid
    // clock as soon as the object exists.
    while (tid_.load() == 0)
        std::this_thread::yield();
}

ServerThread::~ServerThread() {
    // One byte makes the read end of the pipe readable. The serve loops only poll that end and
    // never read it, so the signal stays up until the thread has seen it.
    if (stop_[1] >= 0 && ::write(stop_[1], "x", 1) != 1)
        std::fprintf(stderr, "server stop: write failed\n");
    if (thread_.joinable())
        thread_.join();
    // Closed only after the join, because the thread may be polling the read end until then.
    for (const int fd : stop_)
        if (fd >= 0)
            ::close(fd);
}

// Reads the CPU clock of the server thread, not wall time, so time asleep in poll is not counted.
// A reading of 2 s and 500,000,000 ns gives 2.5.
double ServerThread::cpu_seconds() const {
    timespec now{};
    clock_gettime(clock_, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Gives -1 for a malformed header, 0 while the header is still incomplete, and otherwise header
// plus payload length. That sum may exceed the bytes at hand, so callers must compare it with
// their buffer size before they consume a frame.
long response_frame_length(std::span<const std::uint8_t> bytes) {
    auto parsed = protocol::parse_response_header(bytes);
    if (!parsed)
        return -1;
    if (!parsed->has_value())
        return 0;
    return static_cast<long>((*parsed)->header_length + (*parsed)->payload_length);
}

namespace {

// Prints the oldest queued error and then drops the rest, so that stale entries cannot distort a
// later SSL_get_error on this thread.
void say_openssl(const char* what) {
    char detail[256] = "";
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    std::fprintf(stderr, "%s: %s\n", what, detail);
    ERR_clear_error();
}

// Returns a non-blocking socket or -1, with nothing left open on failure. With bind_it set, port 0
// lets the kernel pick a free port, which port_of then reads back; without it the port is unused
// and connect_loopback supplies the address later. Only stream sockets are put into listening
// state.
int loopback_socket(int type, unsigned short port, bool bind_it) {
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    if (fd < 0)
        return -1;
    const bool ok =
        bind_it ? ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      (type != SOCK_STREAM || ::listen(fd, 4) == 0)
                : true;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

unsigned short port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Connects a non-blocking socket to the loopback port; waits for TCP's handshake.
bool connect_loopback(int fd, unsigned short port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0)
        return true;
    // A non-blocking TCP connect normally reports EINPROGRESS and finishes later. A UDP connect
    // only records the peer and succeeds at once, so QUIC clients leave on the line above.
    if (errno != EINPROGRESS)
        return false;
    // The socket turns writable when the handshake ends either way, so SO_ERROR has to tell
    // success from refusal. If 5 seconds pass, poll returns 0 and the result is false.
    pollfd waiting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    return ::poll(&waiting, 1, 5000) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Picks the first protocol in our own length-prefixed list that the client also offers; without a
// common one the handshake ends in a fatal alert. The selected pointer refers into one of the two
// lists and is not a copy.
int select_first_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                      const unsigned char* in, unsigned in_length, void* arg) {
    const auto* ours = static_cast<const Alpn*>(arg);
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(
            &selected, out_length, reinterpret_cast<const unsigned char*>(ours->wire.data()),
            static_cast<unsigned>(ours->wire.size()), in, in_length) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// Returns a TLS 1.3 context with certificate chain and key loaded, or null after printing the
// error. The caller owns the result.
SSL_CTX* server_context(const SSL_METHOD* method, const ServerFiles& files, const Alpn& alpn) {
    SSL_CTX* context = SSL_CTX_new(method);
    if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(context, files.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        say_openssl("server context");
        SSL_CTX_free(context);
        return nullptr;
    }
    // The context keeps only the address of alpn, so that object must outlive each handshake made
    // with it. The cast is needed because the argument is a plain void pointer; the callback turns
    // it back into const.
    SSL_CTX_set_alpn_select_cb(context, select_first_alpn, const_cast<Alpn*>(&alpn));
    return context;
}

SSL_CTX* client_context(const SSL_METHOD* method, const ServerFiles& files) {
    SSL_CTX* context = SSL_CTX_new(method);
    // The production group; the key exchange stays off the per-request path anyway.
    if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set1_groups_list(context, "X25519MLKEM768") != 1 ||
        SSL_CTX_load_verify_locations(context, files.ca.c_str(), nullptr) != 1) {
        say_openssl("client context");
        SSL_CTX_free(context);
        return nullptr;
    }
    // With peer verification on, a server whose chain does not lead to the loaded CA file fails
    // the handshake. The host name to match is set per connection in client_names.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return context;
}

// Sets the name sent to the server, the name its certificate must carry, and the protocols
// offered. SSL_set_alpn_protos returns 0 on success, unlike the other two calls, hence the
// different comparison.
bool client_names(SSL* ssl, const Alpn& alpn) {
    static char name[] = "localhost";
    // SSL_set_tlsext_host_name, without the macro's C cast.
    return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name) == 1 &&
           SSL_set1_host(ssl, name) == 1 &&
           SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.wire.data()),
                               static_cast<unsigned>(alpn.wire.size())) == 0;
}

// True when the call only has to wait for the network.
bool waits(SSL* ssl, int returned) {
    // The reason must be fetched before the queue is cleared, because SSL_get_error looks at the
    // queue as well as at the return value.
    const int reason = SSL_get_error(ssl, returned);
    ERR_clear_error();
    return reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE;
}

// Bytes one side of a stream or connection still has to write, and what it has read.
struct Pipe {
    Bytes out;
    // Offset into out of the first unsent byte. It goes back to 0 only when out is cleared, so a
    // non-empty out means that bytes are still waiting.
    std::size_t written = 0;
    Bytes in;

    // Writes what the transport takes; false on failure.
    bool flush(SSL* ssl, bool& progress) {
        // With 100 bytes queued and 60 accepted, written becomes 60 and the next call offers the
        // other 40. If that call has to wait, the method returns true and both fields keep their
        // values for the next pass. Callers may append to out in between, which can move the
        // buffer; the SSL objects are therefore set to accept a moved one.
        while (written < out.size()) {
            std::size_t n = 0;
            const int returned = SSL_write_ex(ssl, out.data() + written, out.size() - written, &n);
            if (returned != 1)
                return waits(ssl, returned);
            written += n;
            progress = true;
        }
        out.clear();
        written = 0;
        return true;
    }
    // Reads what has arrived; false on failure or end of stream.
    bool fill(SSL* ssl, bool& progress) {
        // One buffer per thread serves all its pipes, since the bytes are copied into in before
        // the next read.
        static thread_local std::array<std::uint8_t, 65536> scratch;
        // Reads until the SSL object has nothing more to give. Decrypted bytes held inside it do
        // not make the socket readable, so stopping early could leave the caller asleep in poll
        // with data pending.
        for (;;) {
            std::size_t n = 0;
            const int returned = SSL_read_ex(ssl, scratch.data(), scratch.size(), &n);
            if (returned != 1)
                return waits(ssl, returned);
            in.insert(in.end(), scratch.data(), scratch.data() + n);
            progress = true;
        }
    }
};

// Waits until `fd` is readable (or writable when `write` is set), `stop` is readable or
// `timeout_ms` passes (-1: none). False when `stop` fired.
bool wait_for(int fd, bool write, int stop, int timeout_ms) {
    // A negative stop leaves the second entry out of the poll call, which is how the clients wait.
    pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0},
                     {stop, POLLIN, 0}};
    ::poll(fds, stop >= 0 ? 2 : 1, timeout_ms);
    // A timeout also returns true, so the caller simply makes another pass.
    return stop < 0 || (fds[1].revents & POLLIN) == 0;
}

// Time until the QUIC connection or listener next needs attention, in the form poll expects, with
// -1 for no deadline. Microseconds are rounded up: 2 s and 500 us give 2000 + 1 = 2001 ms.
// Rounding down would turn the last fraction into a timeout of 0 and a busy loop.
int quic_timeout_ms(SSL* ssl) {
    timeval wait{};
    int infinite = 1;
    if (SSL_get_event_timeout(ssl, &wait, &infinite) != 1 || infinite)
        return -1;
    return static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
}

// --- TLS over TCP -------------------------------------------------------------------

class TlsServer final : public StackServer {
  public:
    TlsServer(SSL_CTX* context, int listener, const Answerer& answerer, int cpu)
        : context_(context), listener_(listener), port_(port_of(listener)) {
        // Started in the constructor's body, when context, listener and port are already set. The
        // answerer is held by reference and must outlive the server.
        thread_.emplace(cpu, [this, &answerer](int stop) { serve(answerer, stop); });
    }
    ~TlsServer() override {
        // Stops and joins the thread first, because serve uses the listener and the context until
        // it returns.
        thread_.reset();
        ::close(listener_);
        SSL_CTX_free(context_);
    }
    unsigned short port() const override { return port_; }
    const ServerThread& thread() const override { return *thread_; }

  private:
    void serve(const Answerer& answerer, int stop) {
        // Serves a single connection and returns when it ends or stop fires. A failed accept
        // leaves fd negative and leads back to waiting.
        int fd = -1;
        while (fd < 0) {
            if (!wait_for(listener_, false, stop, -1))
                return;
            fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
        }
        // Turns off Nagle's algorithm, which could otherwise hold back a small response until
        // earlier data is acknowledged.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_accept_state(ssl);
        Pipe pipe;
        for (;;) {
            bool progress = false;
            if (!pipe.fill(ssl, progress))
                break;
            // The answerer appends responses to out and returns how many input bytes it used,
            // negative to give up on the connection. An incomplete request stays at the front of
            // in for the next pass.
            const long used = answerer.answer(pipe.in, pipe.out);
            if (used < 0)
                break;
            pipe.in.erase(pipe.in.begin(), pipe.in.begin() + used);
            if (!pipe.flush(ssl, progress))
                break;
            // Asks for writability only while output is left over; an idle socket is nearly always
            // writable and would wake poll at once.
            if (!progress && !wait_for(fd, !pipe.out.empty(), stop, -1))
                break;
        }
        SSL_free(ssl);
        ::close(fd);
    }

    SSL_CTX* context_;
    int listener_;
    unsigned short port_;
    std::optional<ServerThread> thread_;
};

class TlsClient final : public StackClient {
  public:
    TlsClient(SSL_CTX* context, SSL* ssl, int fd) : context_(context), ssl_(ssl), fd_(fd) {}
    ~TlsClient() override {
        // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not
        // close it and that is done separately.
        SSL_free(ssl_);
        ::close(fd_);
        SSL_CTX_free(context_);
    }
    // Pipelines requests on one connection, keeping up to in_flight unanswered. With count 5 and
    // in_flight 2, two go out first, and each answer releases one more until five are sent.
    // Returns false on a failed connection or a malformed response.
    bool run(std::span<const std::uint8_t> request, int count, int in_flight) override {
        int sent = 0;
        int done = 0;
        auto send = [&](int n) {
            for (int i = 0; i < n && sent < count; ++i, ++sent)
                pipe_.out.insert(pipe_.out.end(), request.begin(), request.end());
        };
        send(in_flight);
        std::size_t parsed = 0;
        while (done < count) {
            bool progress = false;
            if (!pipe_.flush(ssl_, progress) || !pipe_.fill(ssl_, progress)) {
                std::fprintf(stderr, "TLS client: connection failed\n");
                return false;
            }
            int answered = 0;
            // Counts all complete frames before erasing once. With 100-byte frames and 250 bytes
            // read, parsed goes to 100 and then 200; the last 50 bytes stay as the start of the
            // next frame, and two new requests are queued.
            for (;;) {
                const long length =
                    response_frame_length(std::span<const std::uint8_t>(pipe_.in).subspan(parsed));
                if (length < 0) {
                    std::fprintf(stderr, "TLS client: malformed response\n");
                    return false;
                }
                if (length == 0 || parsed + static_cast<std::size_t>(length) > pipe_.in.size())
                    break;
                parsed += static_cast<std::size_t>(length);
                ++answered;
            }
            pipe_.in.erase(pipe_.in.begin(), pipe_.in.begin() + static_cast<long>(parsed));
            parsed = 0;
            done += answered;
            send(answered);
            // An answered response may have queued a new request that is not yet flushed, so
            // waiting is allowed only when nothing was answered either.
            if (answered == 0 && !progress)
                wait_for(fd_, !pipe_.out.empty(), -1, -1);
        }
        return true;
    }

  private:
    SSL_CTX* context_;
    SSL* ssl_;
    int fd_;
    Pipe pipe_;
};

// --- QUIC ----------------------------------------------------------------------------

class OpenSslQuicServer final : public StackServer {
  public:
    OpenSslQuicServer(SSL_CTX* context, SSL* listener, int fd, const Answerer& answerer, int cpu)
        : context_(context), listener_(listener), fd_(fd), port_(port_of(fd)) {
        thread_.emplace(cpu, [this, &answerer](int stop) { serve(answerer, stop); });
    }
    ~OpenSslQuicServer() override {
        // The thread must be gone before the listener is freed, and the listener goes before the
        // context it was made from.
        thread_.reset();
        SSL_free(listener_);
        ::close(fd_);
        SSL_CTX_free(context_);
    }
    unsigned short port() const override { return port_; }
    const ServerThread& thread() const override { return *thread_; }

  private:
    struct Stream {
        // Null once the stream is finished. The entry stays in the deque and later passes skip it.
        SSL* ssl;
        Pipe pipe;
    };

    void serve(const Answerer& answerer, int stop) {
        SSL* connection = nullptr;
        std::deque<Stream> streams;
        for (;;) {
            bool progress = false;
            // Takes in datagrams, runs due timers and sends what the previous pass wrote. Since
            // the connection is set to explicit event handling, its stream reads and writes do not
            // do this themselves.
            SSL_handle_events(listener_);
            // The first connection accepted is kept until serve returns, and no other is taken.
            if (connection == nullptr) {
                connection = SSL_accept_connection(listener_, SSL_ACCEPT_CONNECTION_NO_BLOCK);
                if (connection != nullptr) {
                    SSL_set_blocking_mode(connection, 0);
                    SSL_set_event_handling_mode(connection, SSL_VALUE_EVENT_HANDLING_MODE_EXPLICIT);
                    // Without a default stream, every stream the client opens arrives through
                    // SSL_accept_stream below.
                    SSL_set_default_stream_mode(connection, SSL_DEFAULT_STREAM_MODE_NONE);
                    SSL_set_incoming_stream_policy(connection, SSL_INCOMING_STREAM_POLICY_ACCEPT,
                                                   0);
                    progress = true;
                }
            }
            while (connection != nullptr) {
                SSL* stream = SSL_accept_stream(connection, SSL_ACCEPT_STREAM_NO_BLOCK);
                if (stream == nullptr)
                    break;
                SSL_set_mode(stream,
                             SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
                streams.push_back({stream, {}});
                progress = true;
            }
            for (Stream& stream : streams) {
                if (stream.ssl == nullptr)
                    continue;
                // The result is kept rather than acted on at once, so bytes that came in together
                // with the end of the stream still reach the answerer.
                const bool open = stream.pipe.fill(stream.ssl, progress);
                const long used = answerer.answer(stream.pipe.in, stream.pipe.out);
                if (used > 0)
                    stream.pipe.in.erase(stream.pipe.in.begin(), stream.pipe.in.begin() + used);
                if (!open || used < 0 || !stream.pipe.flush(stream.ssl, progress)) {
                    SSL_free(stream.ssl);
                    stream.ssl = nullptr;
                }
            }
            // Progress leads straight to another pass, whose event handling sends the new output.
            // The timeout wakes the loop for QUIC timers even when no datagram arrives.
            if (!progress && !wait_for(fd_, SSL_net_write_desired(listener_) == 1, stop,
                                       quic_timeout_ms(listener_)))
                break;
        }
        // Streams are released before their connection. SSL_free accepts null, which covers
        // finished streams and a server that never got a connection.
        for (Stream& stream : streams)
            SSL_free(stream.ssl);
        SSL_free(connection);
    }

    SSL_CTX* context_;
    SSL* listener_;
    int fd_;
    unsigned short port_;
    std::optional<ServerThread> thread_;
};

class OpenSslQuicClient final : public StackClient {
  public:
    // Takes ownership of the context, connection, descriptor and streams.
    OpenSslQuicClient(SSL_CTX* context, SSL* connection, int fd, std::vector<SSL*> streams,
                      bool explicit_events)
        : context_(context),
          connection_(connection),
          fd_(fd),
          explicit_(explicit_events),
          streams_(streams.size()) {
        for (std::size_t i = 0; i < streams.size(); ++i)
            streams_[i].ssl = streams[i];
    }
    ~OpenSslQuicClient() override {
        for (Stream& stream : streams_)
            SSL_free(stream.ssl);
        SSL_free(connection_);
        ::close(fd_);
        SSL_CTX_free(context_);
    }
    // Gives each stream at most one outstanding request, so concurrency is the smaller of
    // in_flight and the number of streams. With count 5, in_flight 8 and 4 streams, four requests
    // start at once and the fifth goes to the first stream that completes.
    bool run(std::span<const std::uint8_t> request, int count, int in_flight) override {
        int sent = 0;
        int done = 0;
        const std::size_t lanes = std::min<std::size_t>(in_flight, streams_.size());
        for (std::size_t i = 0; i < lanes && sent < count; ++i, ++sent) {
            streams_[i].pipe.out.assign(request.begin(), request.end());
            streams_[i].busy = true;
        }
        while (done < count) {
            bool progress = false;
            for (std::size_t i = 0; i < lanes; ++i) {
                Stream& stream = streams_[i];
                if (!stream.busy)
                    continue;
                if (!stream.pipe.flush(stream.ssl, progress) ||
                    !stream.pipe.fill(stream.ssl, progress)) {
                    std::fprintf(stderr, "OpenSSL QUIC client: stream failed\n");
                    return false;
                }
                const long length = response_frame_length(stream.pipe.in);
                if (length < 0) {
                    std::fprintf(stderr, "OpenSSL QUIC client: malformed response\n");
                    return false;
                }
                if (length == 0 || stream.pipe.in.size() < static_cast<std::size_t>(length))
                    continue;
                stream.pipe.in.erase(stream.pipe.in.begin(), stream.pipe.in.begin() + length);
                ++done;
                // Once all requests are handed out, a stream that completes goes idle and is
                // skipped from then on, while the others finish.
                stream.busy = sent < count;
                if (stream.busy) {
                    ++sent;
                    stream.pipe.out.assign(request.begin(), request.end());
                    // The new request is only queued here; marking progress makes the next pass
                    // flush it instead of waiting on the socket first.
                    progress = true;
                }
            }
            // Explicit handling: what a pass wrote leaves and what came is taken in, once
            // per pass; the socket is waited on only after a pass found nothing to do.
            if (!progress)
                wait_for(fd_, SSL_net_write_desired(connection_) == 1, -1,
                         quic_timeout_ms(connection_));
            // Without explicit handling, the stream reads and writes drive the connection
            // themselves.
            if (explicit_)
                SSL_handle_events(connection_);
        }
        return true;
    }

  private:
    struct Stream {
        SSL* ssl = nullptr;
        Pipe pipe;
        // True from the moment a request is queued until its whole response has been read.
        bool busy = false;
    };
    SSL_CTX* context_;
    SSL* connection_;
    int fd_;
    bool explicit_;
    std::vector<Stream> streams_;
};

}  // namespace

// Returns null on failure. On success the server keeps references to alpn and answerer, so both
// must outlive it.
ServerPtr start_tls_server(const ServerFiles& files, const Alpn& alpn, const Answerer& answerer,
                           int cpu) {
    SSL_CTX* context = server_context(TLS_server_method(), files, alpn);
    const int listener = context == nullptr ? -1 : loopback_socket(SOCK_STREAM, 0, true);
    if (listener < 0) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return std::make_unique<TlsServer>(context, listener, answerer, cpu);
}

ServerPtr start_openssl_quic_server(const ServerFiles& files, const Alpn& alpn,
                                    const Answerer& answerer, int cpu) {
    SSL_CTX* context = server_context(OSSL_QUIC_server_method(), files, alpn);
    const int fd = context == nullptr ? -1 : loopback_socket(SOCK_DGRAM, 0, true);
    // The flag turns off address validation of new clients, which saves a round trip before the
    // handshake.
    SSL* listener = fd < 0 ? nullptr : SSL_new_listener(context, SSL_LISTENER_FLAG_NO_VALIDATE);
    // The checks short-circuit in order: the listener needs its descriptor and non-blocking mode
    // before it starts to listen.
    if (listener == nullptr || SSL_set_fd(listener, fd) != 1 ||
        SSL_set_blocking_mode(listener, 0) != 1 || SSL_listen(listener) != 1) {
        say_openssl("QUIC listener");
        SSL_free(listener);
        if (fd >= 0)
            ::close(fd);
        SSL_CTX_free(context);
        return nullptr;
    }
    return std::make_unique<OpenSslQuicServer>(context, listener, fd, answerer, cpu);
}

// Returns a client whose TCP connection and TLS handshake are both complete, or null with
// everything released.
ClientPtr connect_tls_client(unsigned short port, const ServerFiles& files, const Alpn& alpn) {
    SSL_CTX* context = client_context(TLS_client_method(), files);
    const int fd = context == nullptr ? -1 : loopback_socket(SOCK_STREAM, 0, false);
    int on = 1;
    SSL* ssl = fd < 0 ? nullptr : SSL_new(context);
    bool ok = ssl != nullptr && connect_loopback(fd, port) &&
              ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
              client_names(ssl, alpn) && SSL_set_fd(ssl, fd) == 1;
    if (ok) {
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        for (;;) {
            const int returned = SSL_connect(ssl);
            if (returned == 1)
                break;
            if (!waits(ssl, returned)) {
                ok = false;
                break;
            }
            // SSL_get_error can be asked again here: waits cleared only the error queue, while the
            // SSL object still knows which direction it wants.
            wait_for(fd, SSL_get_error(ssl, returned) == SSL_ERROR_WANT_WRITE, -1, 5000);
        }
    }
    if (!ok) {
        say_openssl("TLS client");
        SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
        SSL_CTX_free(context);
        return nullptr;
    }
    return std::make_unique<TlsClient>(context, ssl, fd);
}

ClientPtr connect_openssl_quic_client(unsigned short port, const ServerFiles& files,
                                      const Alpn& alpn, int streams,
                                      const OpenSslQuicOptions& options) {
    SSL_CTX* context = client_context(OSSL_QUIC_client_method(), files);
    // Set on the context before SSL_new, because the connection takes its threading model from
    // there. A client made this way must be used by one thread at a time.
    if (context != nullptr && options.single_thread_domain)
        SSL_CTX_set_domain_flags(context, SSL_DOMAIN_FLAG_SINGLE_THREAD);
    const int fd = context == nullptr ? -1 : loopback_socket(SOCK_DGRAM, 0, false);
    SSL* connection = fd < 0 ? nullptr : SSL_new(context);
    BIO_ADDR* peer = BIO_ADDR_new();
    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    bool ok =
        connection != nullptr && peer != nullptr && connect_loopback(fd, port) &&
        client_names(connection, alpn) && SSL_set_fd(connection, fd) == 1 &&
        BIO_ADDR_rawmake(peer, AF_INET, &loopback, sizeof loopback, htons(port)) == 1 &&
        SSL_set1_initial_peer_addr(connection, peer) == 1 &&
        SSL_set_blocking_mode(connection, 0) == 1 &&
        SSL_set_default_stream_mode(connection, SSL_DEFAULT_STREAM_MODE_NONE) == 1 &&
        (!options.explicit_events ||
         SSL_set_event_handling_mode(connection, SSL_VALUE_EVENT_HANDLING_MODE_EXPLICIT) == 1);
    // The set1 call copied the address, so it can be freed whatever the outcome; null is accepted
    // as well.
    BIO_ADDR_free(peer);
    while (ok) {
        const int returned = SSL_connect(connection);
        if (returned == 1)
            break;
        if (!waits(connection, returned)) {
            ok = false;
            break;
        }
        // The timer bound matters here: if a handshake datagram is lost, nothing arrives to wake
        // poll, and the event handling that follows has to send it again.
        wait_for(fd, SSL_net_write_desired(connection) == 1, -1, quic_timeout_ms(connection));
        SSL_handle_events(connection);
    }
    std::vector<SSL*> opened;
    // All streams are opened up front and reused, so run never pays for opening one.
    for (int i = 0; ok && i < streams; ++i) {
        // With this flag the call returns null instead of blocking when the peer's stream limit is
        // reached, and the whole connect then fails.
        SSL* stream = SSL_new_stream(connection, SSL_STREAM_FLAG_NO_BLOCK);
        ok = stream != nullptr;
        if (ok) {
            SSL_set_mode(stream,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            opened.push_back(stream);
        }
    }
    if (!ok) {
        say_openssl("OpenSSL QUIC client");
        // Only streams that were really opened are in the list, and they are freed before the
        // connection they belong to.
        for (SSL* stream : opened)
            SSL_free(stream);
        SSL_free(connection);
        if (fd >= 0)
            ::close(fd);
        SSL_CTX_free(context);
        return nullptr;
    }
    return std::make_unique<OpenSslQuicClient>(context, connection, fd, std::move(opened),
                                               options.explicit_events);
}

}  // namespace quorvelin::bench::stacks
