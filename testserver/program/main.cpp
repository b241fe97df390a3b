// quorvelin-testserver: the loopback test server as a program, for the demo,
// benchmarks and the Python tests. Prints one line with the chosen ports and the
// CA path, then serves until SIGTERM or SIGINT.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <format>
#include <print>
#include <string>
#include <string_view>

#include "quorvelin/testserver/server.hpp"

namespace {

using quorvelin::testserver::ServerOptions;
using quorvelin::testserver::TestServer;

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
};

void print_help(std::FILE* to) {
    std::print(to, "usage: quorvelin-testserver");
    for (const Flag& flag : kFlags)
        std::print(to, " [{} {}]", flag.name, flag.value);
    std::println(to,
                 "\n\nA loopback server for tests and trials. It prints one line, "
                 "\"tcp_port=N quic_port=N ca=PATH\",\nthen serves until SIGTERM or SIGINT. "
                 "Clients trust PATH and connect to localhost.\n\noptions:");
    for (const Flag& flag : kFlags) {
        const std::string left = std::format("{} {}", flag.name, flag.value);
        std::println(to, "  {:<22}{}", left, flag.help);
    }
    std::println(to, "  {:<22}{}", "--help", "print this help and exit");
}

int usage() {
    print_help(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--help" || name == "-h") {
            print_help(stdout);
            return 0;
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

    int received = 0;
    sigwait(&signals, &received);
    (*server)->stop();
    return 0;
}
