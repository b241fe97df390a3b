#include "quorvelin/runtime/process_origin.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace quorvelin::runtime {
namespace {

// The forks this process is from, and its ID, which the fork handler sets in each child.
std::atomic<std::uint32_t> g_forks{0};
std::atomic<pid_t> g_pid{0};

void count_fork_in_child() noexcept {
    g_pid.store(getpid(), std::memory_order_relaxed);
    g_forks.fetch_add(1, std::memory_order_relaxed);
}

// Registered before the first origin is taken, so every fork after it is counted. Where the
// handler cannot be registered, origins ask for the process ID instead.
bool forks_counted() noexcept {
    static const bool registered = [] {
        g_pid.store(getpid(), std::memory_order_relaxed);
        return pthread_atfork(nullptr, nullptr, &count_fork_in_child) == 0;
    }();
    return registered;
}

constexpr std::uint32_t kUncounted = UINT32_MAX;

}  // namespace

// Two loads: request handles take one each.
ProcessOrigin::ProcessOrigin() noexcept {
    if (forks_counted()) {
        forks_ = g_forks.load(std::memory_order_relaxed);
        pid_ = g_pid.load(std::memory_order_relaxed);
    } else {
        forks_ = kUncounted;
        pid_ = getpid();
    }
}

// The handler runs in the child before fork returns there, on the one thread the child has.
bool ProcessOrigin::is_current() const noexcept {
    if (forks_ == kUncounted) [[unlikely]]
        return getpid() == pid_;
    return g_forks.load(std::memory_order_relaxed) == forks_;
}

}  // namespace quorvelin::runtime
