#pragma once

// Allocation counts from the sanitizer runtimes' allocation hooks: every malloc and
// operator new of the program is seen without replacing either (a replaced operator new
// does not hold under the address sanitizer). Only sanitizer builds have them.

#include <cstdint>

namespace quorvelin::test {

struct AllocationCounts {
    std::int64_t allocations = -1;  // made by the calling thread; -1 where not counted
    std::int64_t peak_bytes = -1;   // held at once by the whole program, beyond the start
};

}  // namespace quorvelin::test

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVELIN_ALLOCATION_HOOKS 1

#include <atomic>
#include <cstddef>
#include <cstdint>

// The runtimes' allocator interface (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* block);

namespace quorvelin::test {

namespace allocation_hooks {

inline std::atomic<bool> counting{false};
inline std::atomic<std::int64_t> live{0};
inline std::atomic<std::int64_t> peak{0};
inline thread_local std::int64_t thread_allocations = 0;

inline void on_allocate(const volatile void*, std::size_t size) {
    if (!counting.load(std::memory_order_relaxed))
        return;
    ++thread_allocations;
    const auto now =
        live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    std::int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

// Blocks allocated before counting began and freed while it runs count as negative, which
// only makes the peak smaller.
inline void on_free(const volatile void* block) {
    if (counting.load(std::memory_order_relaxed))
        live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(block)));
}

inline bool install() {
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(on_allocate, on_free) != 0;
    return installed;
}

}  // namespace allocation_hooks

// What `body` allocates; one count at a time.
template <class Body>
AllocationCounts count_allocations(Body&& body) {
    namespace hooks = allocation_hooks;
    if (!hooks::install())
        return {-1, -1};
    hooks::live = 0;
    hooks::peak = 0;
    const std::int64_t before = hooks::thread_allocations;
    hooks::counting = true;
    body();
    hooks::counting = false;
    return {hooks::thread_allocations - before, hooks::peak.load()};
}

}  // namespace quorvelin::test

#else

namespace quorvelin::test {

template <class Body>
AllocationCounts count_allocations(Body&& body) {
    body();
    return {};
}

}  // namespace quorvelin::test

#endif
