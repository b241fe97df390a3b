// quorvelin-testserver: the loopback test server as a program, for the demo,
// benchmarks and the Python tests. Prints one line with the chosen ports and the
// CA path, then serves until SIGTERM or SIGINT. With --commands it also takes commands on
// standard input, one a line, each answered by one line (see `command`).
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <format>
#include <print>
#include <set>
#include <string>
#include <string_view>

#include "quorvelin/testserver/server.hpp"

namespace {

namespace ts = quorvelin::testserver;
using ts::ServerOptions;
using ts::TestServer;

bool parse_port(std::string_view text, std::uint16_t& port) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size();
}

int usage() {
    std::println(stderr,
                 "usage: quorvelin-testserver [--tcp-port N] [--quic-port N] [--cert-dir DIR] "
                 "[--reply-delay-us N] [--commands]");
    return 2;
}

// Faults and counts for a test in another process:
//   stall MS      neither listener serves anything for MS milliseconds
//   delay MS      every reply from now on starts MS milliseconds late
//   drop-all      every new connection is closed right after its handshake, and the next
//                 reply closes its connection
//   clear         no more faults
//   connections   "accepted=N open=M": connections accepted so far, and of those the ones
//                 closed by neither side
std::string command(TestServer& server, std::string_view line) {
    const bool stall = line.starts_with("stall ");
    if (stall || line.starts_with("delay ")) {
        std::uint32_t ms = 0;
        const std::string_view value = line.substr(6);
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
        if (error != std::errc() || end != value.data() + value.size())
            return "error: takes milliseconds";
        if (stall) {
            server.stall_for(std::chrono::milliseconds(ms));
        } else {
            server.add_fault(
                ts::RequestFault{.times = 0, .delay_before_header = std::chrono::milliseconds(ms)});
        }
        return "ok";
    }
    if (line == "drop-all") {
        server.add_fault(ts::ConnectionFault{.times = 0, .close_after_handshake = true});
        server.add_fault(ts::RequestFault{.cut = ts::Cut::CloseAfterReply});
        return "ok";
    }
    if (line == "clear") {
        server.clear_faults();
        return "ok";
    }
    if (line == "connections") {
        std::set<std::uint64_t> open;
        std::size_t accepted = 0;
        for (const ts::Event& event : server.log().snapshot()) {
            if (event.kind == ts::EventKind::ConnectionAccepted) {
                ++accepted;
                open.insert(event.connection);
            } else if (event.kind == ts::EventKind::ConnectionClosed) {
                open.erase(event.connection);
            }
        }
        return std::format("accepted={} open={}", accepted, open.size());
    }
    return "error: unknown command";
}

// Serves commands from standard input until a signal arrives; at the input's end only waits.
void serve_commands(TestServer& server, const sigset_t& signals) {
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    std::string pending;
    char buffer[4096];
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents == 0)
            continue;
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            fds[1].fd = -1;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::println("{}", command(server, std::string_view(pending).substr(0, end)));
            std::fflush(stdout);
            pending.erase(0, end + 1);
        }
    }
    ::close(signal_fd);
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    bool commands = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--commands") {
            commands = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const std::string_view value = argv[++i];
        if (flag == "--tcp-port") {
            if (!parse_port(value, options.tcp_port))
                return usage();
        } else if (flag == "--quic-port") {
            if (!parse_port(value, options.quic_port))
                return usage();
        } else if (flag == "--cert-dir") {
            options.cert_dir = value;
        } else if (flag == "--reply-delay-us") {
            std::uint32_t delay = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), delay);
            if (error != std::errc() || end != value.data() + value.size())
                return usage();
            options.reply_delay = std::chrono::microseconds(delay);
        } else {
            return usage();
        }
    }

    // Blocked before any thread starts, so every thread inherits the mask and only
    // sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto server = TestServer::start(std::move(options));
    if (!server) {
        std::println(stderr, "quorvelin-testserver: {}", server.error());
        return 1;
    }
    std::println("tcp_port={} quic_port={} ca={}", (*server)->tcp_port(), (*server)->quic_port(),
                 (*server)->ca_path().string());
    std::fflush(stdout);

    if (commands) {
        serve_commands(**server, signals);
    } else {
        int received = 0;
        sigwait(&signals, &received);
    }
    (*server)->stop();
    return 0;
}
