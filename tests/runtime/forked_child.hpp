#pragma once

// Runs a check in a forked child of the test process: what the child inherits (handles,
// memory) without the threads that served it. The child reports what it found wrong as
// text through a pipe and ends with _exit, so no exit handler (nor the leak check) runs in
// it; an alarm ends a child that hangs.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace quorvelin::test {

// ThreadSanitizer does not follow a child forked from a process with threads; these checks
// are skipped under it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kForkChecked = false;
#else
inline constexpr bool kForkChecked = true;
#endif

// What `body` returned in the child ("" when all was well), or why the child gave none.
inline std::string in_forked_child(const std::function<std::string()>& body,
                                   unsigned hang_limit_seconds = 60) {
    int ends[2];
    if (::pipe(ends) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return "fork failed";
    }
    if (child == 0) {
        ::close(ends[0]);
        ::alarm(hang_limit_seconds);
        const std::string report = body();
        std::size_t written = 0;
        while (written < report.size()) {
            const ssize_t n = ::write(ends[1], report.data() + written, report.size() - written);
            if (n <= 0)
                ::_exit(2);
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string report;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n > 0) {
            report.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        report += "child ended by signal " + std::to_string(WTERMSIG(status));
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += "child exited with " + std::to_string(WEXITSTATUS(status));
    return report;
}

}  // namespace quorvelin::test
