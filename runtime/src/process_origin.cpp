#include "quorvelin/runtime/process_origin.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace quorvelin::runtime {
namespace {

std::atomic<std::uint32_t> g_forks{0};

void count_fork_in_child() noexcept {
    g_forks.fetch_add(1, std::memory_order_relaxed);
}

// Registered before the first origin is taken, so every fork after it is counted. Where the
// handler cannot be registered, origins compare process IDs instead.
bool forks_counted() noexcept {
    static const bool registered = pthread_atfork(nullptr, nullptr, &count_fork_in_child) == 0;
    return registered;
}

constexpr std::uint32_t kUncounted = UINT32_MAX;

}  // namespace

ProcessOrigin::ProcessOrigin() noexcept
    : forks_(forks_counted() ? g_forks.load(std::memory_order_relaxed) : kUncounted),
      pid_(getpid()) {}

// The handler runs in the child before fork returns there, on the one thread the child has.
bool ProcessOrigin::is_current() const noexcept {
    if (forks_ == kUncounted) [[unlikely]]
        return getpid() == pid_;
    return g_forks.load(std::memory_order_relaxed) == forks_;
}

}  // namespace quorvelin::runtime
