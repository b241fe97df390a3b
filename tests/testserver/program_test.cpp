// The standalone program: one line with the ports and the CA, service, clean exit.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "server_fixture.hpp"

namespace quorvelin::testserver {
namespace {

// Cleans up when an ASSERT leaves the test early, so no server process outlives it. A value of -1
// means there is nothing to kill or close.
struct Child {
    pid_t pid = -1;
    int out = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
    }
};

// Reads one line from the child's stdout, waiting at most `patience`.
std::string read_line(int fd, std::chrono::milliseconds patience) {
    std::string line;
    const auto deadline = wire::after(patience);
    char c = 0;
    while (wire::Clock::now() < deadline) {
        wire::wait_ready(fd, POLLIN, deadline, 100ms);
        // One byte at a time, so that nothing after the newline is taken from the pipe.
        const auto n = ::read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n')
                return line;
            line.push_back(c);
        } else if (n == 0) {
            // The writer is gone. If the program could not be started, the child exits with 127,
            // the pipe closes and the caller gets an empty line.
            break;
        }
    }
    return line;
}

TEST(Program, PrintsItsLineServesAndStopsOnSigterm) {
    char directory[] = "/tmp/quorvelin-program-test-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string cert_dir = std::string(directory) + "/certs";

    int pipe_fds[2];
    // Both ends close by themselves when the child starts the program. The copy made by dup2 lacks
    // that flag, so stdout is the program's only hold on the pipe.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    Child child;
    child.pid = ::fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execl(QUORVELIN_TESTSERVER_PROGRAM, QUORVELIN_TESTSERVER_PROGRAM, "--tcp-port", "0",
                "--quic-port", "0", "--cert-dir", cert_dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    child.out = pipe_fds[0];

    const std::string line = read_line(child.out, 10s);
    // tcp_port=N quic_port=N ca=PATH
    std::istringstream fields(line);
    std::string tcp_field, quic_field, ca_field;
    fields >> tcp_field >> quic_field >> ca_field;
    ASSERT_TRUE(tcp_field.starts_with("tcp_port=") && quic_field.starts_with("quic_port=") &&
                ca_field.starts_with("ca="))
        << line;
    // The offsets are the lengths of the prefixes, 9, 10 and 3: "tcp_port=4242" leaves "4242".
    // Both ports were requested as 0, so the printed line is the only source for the real ones.
    const auto tcp_port = static_cast<std::uint16_t>(std::stoi(tcp_field.substr(9)));
    const auto quic_port = static_cast<std::uint16_t>(std::stoi(quic_field.substr(10)));
    const std::string ca = ca_field.substr(3);
    EXPECT_EQ(ca, cert_dir + "/ca.pem");
    EXPECT_GT(tcp_port, 0);
    EXPECT_GT(quic_port, 0);

    const wire::ClientTls tls{.ca = ca};
    auto tcp = wire::TlsClient::connect(tcp_port, tls);
    ASSERT_TRUE(tcp) << tcp.error();
    ASSERT_TRUE((*tcp)->write(wire::ping_frame(1), wire::after(wire::kPatience)));
    EXPECT_EQ(wire::read_response(**tcp)->payload, text("PONG"));
    auto quic = wire::QuicClient::connect(quic_port, tls);
    ASSERT_TRUE(quic) << quic.error();
    auto stream = (*quic)->open_stream();
    ASSERT_TRUE(stream->write(wire::ping_frame(2), wire::after(wire::kPatience)));
    EXPECT_EQ(wire::read_response(*stream)->payload, text("PONG"));

    // Stops with open connections still there.
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    int status = 0;
    const auto deadline = wire::after(10s);
    pid_t done = 0;
    // Polls every 20 ms instead of blocking, since a program that ignored SIGTERM would hang the
    // test. At the deadline done is still 0, the ASSERT fails and Child kills the process.
    while ((done = ::waitpid(child.pid, &status, WNOHANG)) == 0 && wire::Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(done, child.pid);
    // The process has been reaped and its number may be reused, so the destructor must not signal
    // it.
    child.pid = -1;
    // A program that SIGTERM simply killed would fail here; it has to catch the signal and exit by
    // itself.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::filesystem::remove_all(directory);
}

TEST(Program, HelpListsEveryFlagOnALineOfItsOwn) {
    std::FILE* pipe = ::popen(QUORVELIN_TESTSERVER_PROGRAM " --help", "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char chunk[512];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        out.append(chunk, n);
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The loop variable is a std::string so that the search text can be joined with +.
    for (const std::string flag :
         {"--tcp-port N", "--quic-port N", "--cert-dir DIR", "--reply-delay-us N",
          "--idle-timeout-ms N", "--strict-one-at-a-time 0|1", "--commands", "--help"}) {
        // The newline and two spaces demand that the flag opens its line, so a mention inside
        // another flag's text does not count. The space after it keeps "--help" from matching a
        // longer name.
        EXPECT_NE(out.find("\n  " + flag + " "), std::string::npos) << flag << "\n" << out;
    }
    EXPECT_NE(out.find("ca=PATH"), std::string::npos) << out;
}

}  // namespace
}  // namespace quorvelin::testserver
