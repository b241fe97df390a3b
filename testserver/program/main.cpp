// quorvelin-testserver: the loopback test server as a program, for the demo,
// benchmarks and the Python tests. Prints one line with the chosen ports and the
// CA path, then serves until SIGTERM or SIGINT. With --commands it also takes commands on
// standard input, one a line, each answered by one line (see `command`).
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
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

template <class Number>
bool parse_number(std::string_view text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

// Every flag takes one value; a flag is one row here, its help line included.
struct Flag {
    std::string_view name;
    std::string_view value;
    std::string_view help;
    bool (*apply)(std::string_view, ServerOptions&);
};

constexpr Flag kFlags[] = {
    {"--tcp-port", "N", "TLS-over-TCP port on loopback (default 0: any free port)",
     [](std::string_view v, ServerOptions& o) { return parse_number(v, o.tcp_port); }},
    {"--quic-port", "N", "QUIC port on loopback (default 0: any free port)",
     [](std::string_view v, ServerOptions& o) { return parse_number(v, o.quic_port); }},
    {"--quic-engine", "openssl|ngtcp2",
     "the QUIC stack that serves QUIC (default: $QUORVELIN_TESTSERVER_QUIC_ENGINE, else ngtcp2)",
     [](std::string_view v, ServerOptions& o) {
         o.quic_engine = ts::parse_quic_server_engine(v);
         return o.quic_engine.has_value();
     }},
    {"--cert-dir", "DIR",
     "where DIR/ca.pem and the certificate for localhost go (default: a temporary directory)",
     [](std::string_view v, ServerOptions& o) {
         o.cert_dir = v;
         return !v.empty();
     }},
    {"--reply-delay-us", "N",
     "hold every reply N microseconds, as a distant server would (default 0)",
     [](std::string_view v, ServerOptions& o) {
         std::uint32_t delay = 0;
         if (!parse_number(v, delay))
             return false;
         o.reply_delay = std::chrono::microseconds(delay);
         return true;
     }},
    {"--idle-timeout-ms", "N",
     "end a connection idle N ms (default 0: 30 s on QUIC, never on TLS over TCP)",
     [](std::string_view v, ServerOptions& o) {
         std::uint32_t idle = 0;
         if (!parse_number(v, idle))
             return false;
         o.idle_timeout = std::chrono::milliseconds(idle);
         return true;
     }},
    {"--strict-one-at-a-time", "0|1",
     "1: on TLS over TCP read no byte of a request before the previous reply is written "
     "(default 0)",
     [](std::string_view v, ServerOptions& o) {
         if (v != "0" && v != "1")
             return false;
         o.strict_one_at_a_time = v == "1";
         return true;
     }},
};

void print_help(std::FILE* to) {
    std::print(to, "usage: quorvelin-testserver");
    for (const Flag& flag : kFlags)
        std::print(to, " [{} {}]", flag.name, flag.value);
    std::print(to, " [--commands]");
    std::println(to,
                 "\n\nA loopback server for tests and trials. It prints one line, "
                 "\"tcp_port=N quic_port=N ca=PATH\",\nthen serves until SIGTERM or SIGINT. "
                 "Clients trust PATH and connect to localhost.\n\noptions:");
    for (const Flag& flag : kFlags) {
        const std::string left = std::format("{} {}", flag.name, flag.value);
        std::println(to, "  {:<28}{}", left, flag.help);
    }
    std::println(to, "  {:<28}{}", "--commands",
                 "also take commands on standard input, one a line, each answered by one line");
    std::println(to, "  {:<28}{}", "--help", "print this help and exit");
}

int usage() {
    print_help(stderr);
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
        const std::string_view name = argv[i];
        if (name == "--help" || name == "-h") {
            print_help(stdout);
            return 0;
        }
        if (name == "--commands") {
            commands = true;
            continue;
        }
        const auto flag = std::ranges::find(kFlags, name, &Flag::name);
        if (flag == std::ranges::end(kFlags) || i + 1 >= argc || !flag->apply(argv[++i], options))
            return usage();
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
