#include "quorvelin/native/completions/completion_hub.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "quorvelin/runtime/scheduler.hpp"

namespace quorvelin::native {

namespace {

// A count that can only grow from 0 to 1 here never blocks nor fails but for a bad fd.
void signal(int fd) noexcept {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

void drain(int fd) noexcept {
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
}

}  // namespace

int CompletionHub::descriptor() noexcept {
    std::lock_guard lock(mutex_);
    if (closed_)
        return -1;
    if (!event_.valid()) {
        event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!event_.valid())
            return -1;
        // Completions listed before anyone asked for the descriptor.
        if (!listed_.empty()) {
            signal(event_.get());
            signalled_ = true;
        }
    }
    return event_.get();
}

std::size_t CompletionHub::take(QuorvelinNativeCompletion* out, std::size_t capacity) noexcept {
    std::lock_guard lock(mutex_);
    // A count nothing here wrote (a wake with nothing listed) goes too: a level-triggered loop
    // would otherwise spin on it.
    if (listed_.empty() && event_.valid()) {
        drain_locked();
        signalled_ = false;
        owed_ = false;
        return 0;
    }
    std::size_t taken = 0;
    for (; taken < capacity && !listed_.empty(); ++taken) {
        CompletionWatch& watch = *listed_.pop_front();
        out[taken] = {watch.request_, watch.tag_};
        watch.phase_.store(CompletionWatch::Phase::Done, std::memory_order_relaxed);
    }
    reset_if_empty_locked();
    return taken;
}

// Under the lock a settling worker lists under: no wake is lost between the two.
void CompletionHub::reset_if_empty_locked() noexcept {
    if (listed_.empty() && signalled_) {
        if (!std::exchange(owed_, false))
            drain_locked();
        signalled_ = false;
    }
}

// A count being written outside the lock may land after the drain: whoever finishes last
// drains it. The stale mark and the landed count pair up (each side writes one, then reads
// the other), so one of them always sees that a drain is still owed.
void CompletionHub::drain_locked() noexcept {
    const std::uint64_t landed = landed_.load(std::memory_order_seq_cst);
    drain(event_.get());
    if (landed == claimed_)
        return;
    stale_.store(true, std::memory_order_seq_cst);
    if (landed_.load(std::memory_order_seq_cst) == claimed_)
        drain(event_.get());
}

void CompletionHub::close() noexcept {
    std::lock_guard lock(mutex_);
    closed_ = true;
    while (CompletionWatch* watch = listed_.pop_front())
        watch->phase_.store(CompletionWatch::Phase::Done, std::memory_order_relaxed);
    event_.reset();
    signalled_ = false;
    owed_ = false;
}

bool CompletionHub::list_locked(CompletionWatch& watch) noexcept {
    watch.phase_.store(CompletionWatch::Phase::Listed, std::memory_order_relaxed);
    listed_.push_back(watch);
    if (signalled_ || !event_.valid())
        return false;
    signalled_ = true;
    owed_ = true;
    return true;
}

void CompletionHub::signal_listed(std::shared_ptr<CompletionHub> hub) noexcept {
    runtime::wake_after_pass(std::move(hub), [](void* owing) noexcept {
        static_cast<CompletionHub*>(owing)->signal_owed();
    });
}

// Written once the lock is let go: the caller it wakes takes the lock first thing, and on a
// shared core would otherwise find it held by the worker it preempted. The descriptor stays
// open until the client is freed, after every settle.
void CompletionHub::signal_owed() noexcept {
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        if (!std::exchange(owed_, false) || !event_.valid())
            return;
        fd = event_.get();
        ++claimed_;
    }
    signal(fd);
    landed_.fetch_add(1, std::memory_order_seq_cst);
    if (!stale_.load(std::memory_order_seq_cst))
        return;
    std::lock_guard lock(mutex_);
    if (listed_.empty() && !signalled_ && event_.valid())
        drain(event_.get());
    if (landed_.load(std::memory_order_relaxed) == claimed_)
        stale_.store(false, std::memory_order_relaxed);
}

void CompletionHub::signal_owed_locked() noexcept {
    if (std::exchange(owed_, false) && event_.valid())
        signal(event_.get());
}

}  // namespace quorvelin::native
