// CPU time and context switches of the client's own threads in a benchmark process: the
// calling thread, the native workers and the runtimes' blocking pools (every thread named
// "quorvelin-..."). The in-process test server's threads keep the program's name and are
// left out, so its cost stays out of the figures.
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quorvelin::bench {

struct ThreadCost {
    double cpu_seconds = 0;
    std::uint64_t switches = 0;  // voluntary and involuntary

    ThreadCost operator-(const ThreadCost& earlier) const {
        return {cpu_seconds - earlier.cpu_seconds, switches - earlier.switches};
    }
};

namespace detail {

inline std::string first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A thread's CPU time from the scheduler's own account (nanoseconds, exact unlike the
// tick-based counters).
inline double scheduled_seconds(const std::filesystem::path& task) {
    const std::string line = first_line(task / "schedstat");
    return static_cast<double>(std::stoull(line.empty() ? "0" : line)) * 1e-9;
}

inline std::uint64_t switches_of(const std::filesystem::path& task) {
    std::ifstream in(task / "status");
    std::uint64_t total = 0;
    for (std::string line; std::getline(in, line);) {
        for (const std::string_view key :
             {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
            if (line.starts_with(key))
                total += std::stoull(line.substr(key.size()));
    }
    return total;
}

}  // namespace detail

// The calling thread alone.
inline ThreadCost calling_thread_cost() {
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(gettid());
    return {detail::scheduled_seconds(task), detail::switches_of(task)};
}

// The calling thread and every thread named "quorvelin-...".
inline ThreadCost client_thread_cost() {
    namespace fs = std::filesystem;
    ThreadCost cost;
    const std::string self = std::to_string(gettid());
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        const bool own = task.path().filename() == self;
        if (!own && !detail::first_line(task.path() / "comm").starts_with("quorvelin-"))
            continue;
        cost.cpu_seconds += detail::scheduled_seconds(task.path());
        cost.switches += detail::switches_of(task.path());
    }
    return cost;
}

}  // namespace quorvelin::bench
