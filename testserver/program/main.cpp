// quorvelin-testserver: the loopback test server as a program, for the demo,
// benchmarks and the Python tests. Prints one line with the chosen ports and the
// CA path, then serves until SIGTERM or SIGINT.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <print>
#include <string_view>

#include "quorvelin/testserver/server.hpp"

namespace {

using quorvelin::testserver::ServerOptions;
using quorvelin::testserver::TestServer;

bool parse_port(std::string_view text, std::uint16_t& port) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size();
}

int usage() {
    std::println(stderr,
                 "usage: quorvelin-testserver [--tcp-port N] [--quic-port N] [--cert-dir DIR] "
                 "[--reply-delay-us N] [--idle-timeout-ms N]");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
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
        } else if (flag == "--idle-timeout-ms") {
            std::uint32_t idle = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), idle);
            if (error != std::errc() || end != value.data() + value.size())
                return usage();
            options.idle_timeout = std::chrono::milliseconds(idle);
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

    int received = 0;
    sigwait(&signals, &received);
    (*server)->stop();
    return 0;
}
