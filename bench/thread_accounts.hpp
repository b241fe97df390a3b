// Where the client's threads spend a measured stretch, thread by thread: CPU split into user
// and system time, context switches split into voluntary (the thread slept: one wake-up each)
// and involuntary, minor page faults, and, given the raw_syscalls:sys_enter tracepoint's number,
// system calls by kind (one filtered perf counter per thread and kind). Threads are summed by role:
// the calling thread, the C client's worker, and the rest of the client's threads.
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client_thread_cpu.hpp"
#include "thread_syscalls.hpp"

namespace quorvelin::bench {

enum class ThreadRole { Caller, Worker, Other };
inline constexpr std::size_t kThreadRoles = 3;

// The kinds counted apart; "other" is the total less these.
struct SyscallKind {
    const char* name;
    long number;
};
inline constexpr std::array<SyscallKind, 4> kSyscallKinds{{
    {"io_uring", SYS_io_uring_enter},
    {"futex", SYS_futex},
    {"write", SYS_write},
    {"epoll", SYS_epoll_pwait2},
}};
inline constexpr std::size_t kSyscallCounts = kSyscallKinds.size() + 1;  // and the total

struct ThreadAccount {
    double cpu_seconds = 0;   // the scheduler's exact account
    double user_seconds = 0;  // user and system: the kernel's split of it, sampled by ticks
    double system_seconds = 0;
    std::uint64_t voluntary = 0;
    std::uint64_t involuntary = 0;
    std::uint64_t faults = 0;                              // minor page faults
    std::array<std::uint64_t, kSyscallCounts> syscalls{};  // by kind, then the total

    ThreadAccount& operator+=(const ThreadAccount& other) {
        cpu_seconds += other.cpu_seconds;
        user_seconds += other.user_seconds;
        system_seconds += other.system_seconds;
        voluntary += other.voluntary;
        involuntary += other.involuntary;
        faults += other.faults;
        for (std::size_t i = 0; i < kSyscallCounts; ++i)
            syscalls[i] += other.syscalls[i];
        return *this;
    }
};

using RoleAccounts = std::array<ThreadAccount, kThreadRoles>;

namespace detail {

inline ThreadAccount read_account(const std::filesystem::path& task) {
    ThreadAccount account;
    account.cpu_seconds = scheduled_seconds(task);
    // utime and stime are the 14th and 15th fields; the name (2nd) may hold spaces.
    const std::string stat = first_line(task / "stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (int index = 3; rest >> field && index <= 15; ++index) {
        if (index == 10)
            account.faults = std::stoull(field);
        if (index == 14)
            account.user_seconds = static_cast<double>(std::stoull(field)) * tick;
        if (index == 15)
            account.system_seconds = static_cast<double>(std::stoull(field)) * tick;
    }
    const detail::Switches switches = detail::switches_of(task);
    account.voluntary = switches.voluntary;
    account.involuntary = switches.involuntary;
    return account;
}

}  // namespace detail

// The C client's worker, "quorvelin-client", as the kernel keeps it: cut to 15 characters.
inline constexpr const char* kWorkerName = "quorvelin-clien";

// Counts from construction to finish(), on the client's threads alive at construction.
class ThreadAccounts {
  public:
    explicit ThreadAccounts(std::optional<std::uint64_t> tracepoint) {
        for_each_client_thread(
            [&](const std::filesystem::path& task, bool own, const std::string& name) {
                Thread thread{task,
                              own                             ? ThreadRole::Caller
                              : name.starts_with(kWorkerName) ? ThreadRole::Worker
                                                              : ThreadRole::Other,
                              {},
                              {}};
                thread.counters.fill(-1);
                if (tracepoint) {
                    const auto tid = static_cast<pid_t>(std::stol(task.filename().string()));
                    for (std::size_t kind = 0; kind < kSyscallCounts; ++kind) {
                        thread.counters[kind] = detail::open_syscall_counter(
                            *tracepoint, tid,
                            kind < kSyscallKinds.size()
                                ? std::optional<long>(kSyscallKinds[kind].number)
                                : std::nullopt);
                        counting_ = counting_ && thread.counters[kind] >= 0;
                    }
                }
                threads_.push_back(std::move(thread));
            });
        counting_ = counting_ && tracepoint.has_value();
        for (Thread& thread : threads_) {
            for (const int fd : thread.counters)
                if (fd >= 0 && counting_)
                    ::ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
            thread.start = detail::read_account(thread.path);
        }
    }
    ThreadAccounts(const ThreadAccounts&) = delete;
    ThreadAccounts& operator=(const ThreadAccounts&) = delete;
    ~ThreadAccounts() {
        for (const Thread& thread : threads_)
            for (const int fd : thread.counters)
                if (fd >= 0)
                    ::close(fd);
    }

    // Whether system calls are counted: the tracepoint was given and every counter opened.
    bool counting() const noexcept { return counting_; }

    // What each role's threads spent since construction; system calls zero unless counting.
    RoleAccounts finish() {
        RoleAccounts roles{};
        for (Thread& thread : threads_) {
            for (std::size_t kind = 0; kind < kSyscallCounts; ++kind) {
                const int fd = thread.counters[kind];
                if (fd >= 0 && counting_)
                    ::ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
            }
        }
        for (Thread& thread : threads_) {
            const ThreadAccount end = detail::read_account(thread.path);
            ThreadAccount spent;
            spent.cpu_seconds = end.cpu_seconds - thread.start.cpu_seconds;
            spent.user_seconds = end.user_seconds - thread.start.user_seconds;
            spent.system_seconds = end.system_seconds - thread.start.system_seconds;
            spent.voluntary = end.voluntary - thread.start.voluntary;
            spent.involuntary = end.involuntary - thread.start.involuntary;
            spent.faults = end.faults - thread.start.faults;
            for (std::size_t kind = 0; kind < kSyscallCounts && counting_; ++kind) {
                std::uint64_t value = 0;
                if (::read(thread.counters[kind], &value, sizeof value) == sizeof value)
                    spent.syscalls[kind] = value;
            }
            roles[static_cast<std::size_t>(thread.role)] += spent;
        }
        return roles;
    }

  private:
    struct Thread {
        std::filesystem::path path;
        ThreadRole role;
        ThreadAccount start;
        std::array<int, kSyscallCounts> counters;
    };
    std::vector<Thread> threads_;
    bool counting_ = true;
};

}  // namespace quorvelin::bench
