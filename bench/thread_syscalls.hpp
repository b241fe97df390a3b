// System calls made by the client's own threads (the same threads client_thread_cpu.hpp
// counts), from the kernel's raw_syscalls:sys_enter tracepoint through one perf counter
// per thread. The tracepoint's number comes from tracefs, or from the caller where tracefs
// is not mounted (a build root): `$(cat /sys/kernel/tracing/events/raw_syscalls/sys_enter/id)`.
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client_thread_cpu.hpp"

namespace quorvelin::bench {

// The tracepoint's number: `given` when set, else tracefs's; none when neither is there.
inline std::optional<std::uint64_t> syscall_tracepoint(std::optional<std::uint64_t> given) {
    if (given)
        return given;
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
        std::ifstream in(path);
        std::uint64_t id = 0;
        if (in >> id)
            return id;
    }
    return std::nullopt;
}

namespace detail {

// A disabled counter of the tracepoint on thread `tid`, of system call `only` when given;
// -1 when it cannot be opened or filtered.
inline int open_syscall_counter(std::uint64_t tracepoint, pid_t tid, std::optional<long> only) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = tracepoint;
    attr.disabled = 1;
    const int fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
    if (fd < 0 || !only)
        return fd;
    const std::string filter = "id == " + std::to_string(*only);
    if (::ioctl(fd, PERF_EVENT_IOC_SET_FILTER, filter.c_str()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace detail

// Counts from construction to `total()`, on the threads alive at construction.
class ThreadSyscalls {
  public:
    explicit ThreadSyscalls(std::optional<std::uint64_t> tracepoint) {
        if (!tracepoint)
            return;
        bool opened = true;
        for_each_client_thread(
            [&](const std::filesystem::path& task, bool own, const std::string& name) {
                const auto tid = static_cast<pid_t>(std::stol(task.filename().string()));
                const int fd =
                    opened ? detail::open_syscall_counter(*tracepoint, tid, std::nullopt) : -1;
                if (fd < 0) {
                    opened = false;
                    return;
                }
                fds_.push_back(fd);
                names_.push_back(name);
                if (own) {
                    std::swap(fds_.front(), fds_.back());
                    std::swap(names_.front(), names_.back());
                }
            });
        if (!opened) {
            close_all();
            return;
        }
        // The calling thread's counter (the first) starts last and stops first.
        for (auto fd = fds_.rbegin(); fd != fds_.rend(); ++fd)
            ::ioctl(*fd, PERF_EVENT_IOC_ENABLE, 0);
    }
    ThreadSyscalls(const ThreadSyscalls&) = delete;
    ThreadSyscalls& operator=(const ThreadSyscalls&) = delete;
    ~ThreadSyscalls() { close_all(); }

    // Stops counting; none when the counters could not be opened.
    std::optional<std::uint64_t> total() {
        const auto counted = per_thread();
        if (counted.empty())
            return std::nullopt;
        std::uint64_t sum = 0;
        for (const auto& [name, count] : counted)
            sum += count;
        return sum;
    }

    // Stops counting; each thread's name (the calling thread first) and its count, or
    // nothing when the counters could not be opened or read.
    std::vector<std::pair<std::string, std::uint64_t>> per_thread() {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const int fd : fds_)
            ::ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            std::uint64_t value = 0;
            if (::read(fds_[i], &value, sizeof value) != sizeof value)
                return {};
            out.emplace_back(names_[i], value);
        }
        return out;
    }

  private:
    void close_all() {
        for (const int fd : fds_)
            ::close(fd);
        fds_.clear();
        names_.clear();
    }
    std::vector<int> fds_;
    std::vector<std::string> names_;
};

}  // namespace quorvelin::bench
