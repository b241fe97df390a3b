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

struct Switches {
    std::uint64_t voluntary = 0;  // the thread slept: one wake-up each
    std::uint64_t involuntary = 0;
};

inline Switches switches_of(const std::filesystem::path& task) {
    std::ifstream in(task / "status");
    Switches switches;
    for (std::string line; std::getline(in, line);) {
        constexpr std::string_view kVoluntary = "voluntary_ctxt_switches:";
        constexpr std::string_view kInvoluntary = "nonvoluntary_ctxt_switches:";
        if (line.starts_with(kVoluntary))
            switches.voluntary = std::stoull(line.substr(kVoluntary.size()));
        else if (line.starts_with(kInvoluntary))
            switches.involuntary = std::stoull(line.substr(kInvoluntary.size()));
    }
    return switches;
}

inline std::uint64_t switch_count(const std::filesystem::path& task) {
    const Switches switches = switches_of(task);
    return switches.voluntary + switches.involuntary;
}

}  // namespace detail

// Calls `visit(task, own, name)` for the calling thread (`own`) and every thread named
// "quorvelin-...": the client's own threads.
template <class Visit>
void for_each_client_thread(Visit&& visit) {
    namespace fs = std::filesystem;
    const std::string self = std::to_string(gettid());
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        const bool own = task.path().filename() == self;
        const std::string name = detail::first_line(task.path() / "comm");
        if (own || name.starts_with("quorvelin-"))
            visit(task.path(), own, name);
    }
}

// The calling thread alone.
inline ThreadCost calling_thread_cost() {
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(gettid());
    return {detail::scheduled_seconds(task), detail::switch_count(task)};
}

// The calling thread and every thread named "quorvelin-...".
inline ThreadCost client_thread_cost() {
    ThreadCost cost;
    for_each_client_thread([&cost](const std::filesystem::path& task, bool, const std::string&) {
        cost.cpu_seconds += detail::scheduled_seconds(task);
        cost.switches += detail::switch_count(task);
    });
    return cost;
}

}  // namespace quorvelin::bench
