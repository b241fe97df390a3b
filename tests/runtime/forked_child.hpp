#pragma once

// Runs a check in a forked child of the test process: what the child inherits (handles,
// memory) without the threads that served it. The child reports what it found wrong as
// text through a pipe and ends with _exit, so no exit handler (nor the leak check) runs in
// it; an alarm ends a child that hangs.
//
// This toolchain's AddressSanitizer does not lock its allocator around fork: a child forked
// while another thread held one of its locks waits forever on its first allocation. Such a
// child (stopped by the alarm inside the sanitizer's own code) is forked again; a child stuck
// anywhere else is reported as hung.

#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quorvelin::test {

namespace forked_child_detail {

inline constexpr std::string_view kStuckInSanitizer = "stuck inside the sanitizer runtime";

#if defined(__SANITIZE_ADDRESS__)
struct CodeRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

// Where the sanitizer runtime's code lies; read before the fork, used by the alarm handler.
inline CodeRange sanitizer_code;
inline int report_fd = -1;

// The executable segment that holds one of the runtime's own functions.
inline CodeRange sanitizer_code_range() {
    struct Search {
        std::uintptr_t inside;
        CodeRange found;
    } search{.inside = reinterpret_cast<std::uintptr_t>(&__asan_region_is_poisoned), .found = {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* state) -> int {
            auto* const s = static_cast<Search*>(state);
            for (int i = 0; i < object->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = object->dlpi_phdr[i];
                const std::uintptr_t begin = object->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && s->inside >= begin &&
                    s->inside < begin + segment.p_memsz) {
                    s->found = {.begin = begin, .end = begin + segment.p_memsz};
                    return 1;
                }
            }
            return 0;
        },
        &search);
    return search.found;
}

inline void on_alarm(int, siginfo_t*, void* context) {
    const auto pc =
        static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
    if (pc >= sanitizer_code.begin && pc < sanitizer_code.end) {
        [[maybe_unused]] const ssize_t n =
            ::write(report_fd, kStuckInSanitizer.data(), kStuckInSanitizer.size());
        ::_exit(3);
    }
    ::signal(SIGALRM, SIG_DFL);
    ::raise(SIGALRM);
}
#endif

}  // namespace forked_child_detail

// ThreadSanitizer does not follow a child forked from a process with threads; these checks
// are skipped under it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kForkChecked = false;
#else
inline constexpr bool kForkChecked = true;
#endif

namespace forked_child_detail {

inline std::string run_once(const std::function<std::string()>& body, unsigned hang_limit_seconds) {
#if defined(__SANITIZE_ADDRESS__)
    sanitizer_code = sanitizer_code_range();
#endif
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
#if defined(__SANITIZE_ADDRESS__)
        report_fd = ends[1];
        struct sigaction on_hang {};
        on_hang.sa_sigaction = on_alarm;
        on_hang.sa_flags = SA_SIGINFO;
        ::sigaction(SIGALRM, &on_hang, nullptr);
#endif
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

}  // namespace forked_child_detail

// What `body` returned in the child ("" when all was well), or why the child gave none.
inline std::string in_forked_child(const std::function<std::string()>& body,
                                   unsigned hang_limit_seconds = 60) {
    constexpr int kForks = 5;
    std::string report;
    for (int fork = 0; fork < kForks; ++fork) {
        report = forked_child_detail::run_once(body, hang_limit_seconds);
        if (!report.starts_with(forked_child_detail::kStuckInSanitizer))
            break;
    }
    return report;
}

}  // namespace quorvelin::test
