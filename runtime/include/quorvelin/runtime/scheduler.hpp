#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/frame_cache.hpp"
#include "quorvelin/runtime/intrusive_list.hpp"
#include "quorvelin/runtime/remote_wake.hpp"
#include "quorvelin/runtime/settle_word.hpp"
#include "quorvelin/runtime/task.hpp"
#include "quorvelin/runtime/word_mutex.hpp"

namespace quorvelin::runtime {

class Scheduler;
class BlockingPool;
class Notify;

// A suspended task's place in a runtime's run queue, embedded in the awaiter it is
// suspended on. A node destroyed while queued removes itself, so the run queue never
// resumes a destroyed frame.
class ReadyNode : public ListHook {
  public:
    ReadyNode() = default;
    ~ReadyNode();

    std::coroutine_handle<> handle;

  private:
    friend class Scheduler;
    enum Place : std::uint8_t { kNowhere, kLocal, kRemote, kLate };
    Scheduler* queued_on_ = nullptr;
    // Written by a waking thread under the runtime's remote lock, otherwise only by
    // the thread that drives the runtime.
    std::atomic<std::uint8_t> place_{kNowhere};
};

// A timer registration: its node is scheduled when the deadline has passed. Late
// timers (the deadlines of timed steps) fire only after every task woken in the same
// wake-up has run, so work that finishes as its deadline passes counts as done.
class TimerNode : public ListHook {
  public:
    TimerNode(Instant deadline, bool late) noexcept : deadline_(deadline), late_(late) {}
    TimerNode(const TimerNode&) = delete;
    TimerNode& operator=(const TimerNode&) = delete;
    ~TimerNode();

    Instant deadline() const noexcept { return deadline_; }
    ReadyNode& ready() noexcept { return ready_; }

  private:
    friend class Scheduler;
    ReadyNode ready_;
    Instant deadline_;
    bool late_;
    std::uint64_t sequence_ = 0;
    std::size_t heap_index_ = 0;
    // Set exactly while the timer is registered with its owner: in its heap, or in its
    // ordered run when `in_run_`.
    Scheduler* owner_ = nullptr;
    bool in_run_ = false;
};

enum class RuntimeKind : std::uint8_t { Readiness, Completion };

// The part both runtimes share: the run queue, wakes from other threads, timers,
// detached tasks, the blocking pool and the driving loop. The runtimes add their I/O.
class Scheduler {
  public:
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    virtual ~Scheduler();

    // The runtime driven by the calling thread, if any.
    static Scheduler* current() noexcept;
    RuntimeKind kind() const noexcept { return kind_; }

    // Makes the node's task runnable. Any thread; a node is queued at most once.
    void schedule(ReadyNode& node) noexcept { schedule_waking_later(node).send(); }
    // The same, with the wake of a runtime asleep in poll_io left to the caller: it sends
    // it once it has let go of a lock the task takes when it runs.
    [[nodiscard]] PendingWake schedule_waking_later(ReadyNode& node) noexcept;

    // Starts a detached task. It runs only while the runtime is driven; the runtime
    // destroys it if it is still unfinished when the runtime is destroyed. An exception
    // that escapes it ends that task alone.
    void spawn(Task<void> task);
    // A detached task that may wait undriven until its next timer (a connection's driver):
    // a runtime lent out with nothing else on it needs driving only when next_due() says.
    void spawn_background(Task<void> task);
    std::size_t spawned_tasks() const noexcept;
    // The detached tasks not spawned as background ones.
    std::size_t foreground_tasks() const noexcept;
    // For the thread driving the runtime, or the one it lent the runtime to: when the
    // runtime next has work of its own (now, with tasks ready to run; the first timer's
    // deadline otherwise), or nothing.
    std::optional<Instant> next_due() const noexcept;

    void add_timer(TimerNode& timer);
    void remove_timer(TimerNode& timer) noexcept;

    BlockingPool& blocking_pool() noexcept { return *pool_; }
    // Freed task frames kept for reuse (for tests and benchmarks).
    std::size_t kept_frames() const noexcept { return frame_cache_.kept_blocks(); }
    // For a runtime that callers drive in turns, with no thread asleep on it in between:
    // called as each turn ends, it gives the kept frames back unless the turn before ended
    // less than the idle bound ago, so steady callers keep them and a client called now and
    // then holds none.
    void release_frames_unless_steady() noexcept;

    // A fair coin for races (xorshift; only fairness depends on it).
    bool coin_flip() noexcept {
        random_state_ ^= random_state_ << 13;
        random_state_ ^= random_state_ >> 7;
        random_state_ ^= random_state_ << 17;
        return (random_state_ & 1U) != 0;
    }

    // Drives the runtime on the calling thread until the task has finished and returns
    // its result (or rethrows what escaped it). Any thread may drive, one at a time.
    template <class T>
    T block_on(Task<T> task);
    // block_on for the task `make()` returns, made and destroyed while this runtime is the
    // thread's own: its frame comes from the kept frames and goes back to them, where a
    // task made before block_on costs an allocation for every call.
    template <class Make>
    typename std::invoke_result_t<Make&>::value_type block_on_made(Make make);

    // Drives the runtime until its detached tasks have ended or `until` has passed, so that
    // what they still owe the network as their owners go (a QUIC connection's close) can
    // leave before the runtime is destroyed. Tasks see winding_down() meanwhile and finish
    // that at once. Returns at once when no detached task is left.
    void wind_down(Instant until);
    // The end of the wind_down under way; nothing while none is.
    std::optional<Instant> winding_down() const noexcept { return winding_down_; }

  protected:
    Scheduler(RuntimeKind kind, std::shared_ptr<const RemoteWake> wake);

    // The descriptor that wakes poll_io: it becomes readable on every wake.
    int remote_wake_fd() const noexcept { return wake_->fd(); }

    // Waits for I/O (readiness or completions) at most `timeout` (none: no limit, zero:
    // do not block), schedules the tasks whose I/O is done and drains wakes from other
    // threads when they were signalled.
    virtual void poll_io(std::optional<Clock::duration> timeout) = 0;
    // A thread starts driving the runtime, before any task runs: what its I/O saw before
    // may be as old as the break in which nobody drove it.
    virtual void begin_drive() noexcept {}
    // Makes poll_io return by `deadline` with no timeout of its own, through a kernel timer
    // the runtime keeps armed across waits; false where it keeps none (poll_io is then
    // given the timeout). A deadline far off is waited for many times, and a timeout
    // arms and cancels a kernel timer on every wait.
    virtual bool wake_at(Instant deadline) noexcept {
        (void)deadline;
        return false;
    }

    void drain_remote() noexcept;
    void schedule_local(ReadyNode& node) noexcept;
    // Destroys the detached tasks still alive; runtimes call it first in their destructor.
    void destroy_spawned() noexcept;
    void stop_blocking_pool() noexcept;

  private:
    friend class ReadyNode;
    struct SpawnRecord;

    friend void wake_after_pass(std::shared_ptr<void> context,
                                void (*wake)(void*) noexcept) noexcept;
    friend void* detail::allocate_task_frame(std::size_t size);
    friend void detail::free_task_frame(void* frame, std::size_t size) noexcept;

    // The calling thread drives the runtime while one lives: the runtime is its current one.
    class Driving {
      public:
        explicit Driving(Scheduler& self);
        ~Driving();
        Driving(const Driving&) = delete;
        Driving& operator=(const Driving&) = delete;

      private:
        Scheduler& self_;
        Scheduler* previous_;
    };

    void drive(std::coroutine_handle<> root, const bool& done);
    // drive's loop, for a thread that already drives the runtime.
    void run_until(std::coroutine_handle<> root, const bool& done);
    template <class T>
    static void hook_done(Task<T>& task, bool& done) noexcept;
    void sleep_in_poll(std::optional<Clock::duration> timeout);
    void sleep_in_poll_keeping_frames(std::optional<Clock::duration> timeout);
    std::size_t run_ready() noexcept;
    struct DeferredWake {
        std::shared_ptr<void> context;
        void (*wake)(void*) noexcept;
    };
    void defer_wake(DeferredWake wake) noexcept;
    void wake_deferred() noexcept;
    void fire_timers(Instant now) noexcept;
    void move_to_local(IntrusiveList<ReadyNode>& queue) noexcept;
    void unlink(ReadyNode& node) noexcept;
    void heap_place(TimerNode* timer, std::size_t index) noexcept;
    void sift_up(TimerNode* timer, std::size_t index) noexcept;
    void sift_down(TimerNode* timer, std::size_t index) noexcept;
    static bool earlier(const TimerNode& a, const TimerNode& b) noexcept;
    static std::coroutine_handle<> finish_spawned(void* record) noexcept;
    void spawn_as(Task<void> task, bool background);

    RuntimeKind kind_;
    std::atomic<bool> driving_{false};
    // Touched only by the thread driving the runtime (through the current-runtime
    // pointer): the frames of its tasks come and go there, and a thread hands the runtime
    // on to the next driver through `driving_`. Destroyed last.
    detail::FrameCache frame_cache_;
    std::optional<Instant> last_turn_ended_;
    IntrusiveList<ReadyNode> local_;
    IntrusiveList<ReadyNode> late_;

    // What other threads write to wake the runtime, on lines of its own: a wake from
    // another core then takes none of the lines the driving thread's queues are on.
    alignas(64) WordMutex remote_mutex_;
    IntrusiveList<ReadyNode> remote_;
    std::atomic<bool> remote_signalled_{false};
    // While the driving thread blocks in poll_io: only then do wakes from other threads
    // need a write to the wake descriptor, which is a system call.
    std::atomic<bool> sleeping_{false};
    std::shared_ptr<const RemoteWake> wake_;
    // Threads to wake once the tasks that settled their words in this pass have run.
    alignas(64) std::vector<DeferredWake> deferred_wakes_;

    // The first timer due of the run and the heap, or null.
    TimerNode* next_timer() const noexcept;

    // Timers registered in the order they fall due (requests timed from their start, one
    // timeout for all) join the run at its end and leave it in constant time; the others
    // go to the heap.
    IntrusiveList<TimerNode> timer_run_;
    std::vector<TimerNode*> timers_;
    std::uint64_t next_timer_sequence_ = 0;

    mutable WordMutex spawned_mutex_;
    IntrusiveList<SpawnRecord> spawned_;
    std::size_t spawned_count_ = 0;
    std::size_t background_count_ = 0;
    // While wind_down waits: told when the last detached task has ended.
    Notify* spawned_ended_ = nullptr;
    std::optional<Instant> winding_down_;

    std::unique_ptr<BlockingPool> pool_;
    std::uint64_t random_state_ = 0x9E3779B97F4A7C15ULL;
};

// Inline: most nodes and timers end unqueued, with a look at their place and no call.
inline ReadyNode::~ReadyNode() {
    if (place_.load(std::memory_order_acquire) != kNowhere)
        queued_on_->unlink(*this);
}

inline TimerNode::~TimerNode() {
    if (owner_ != nullptr)
        owner_->remove_timer(*this);
}

// The runtime the calling task runs on; awaiting a runtime facility elsewhere is a
// programming error.
Scheduler& current_scheduler();

// Wakes the threads asleep on `word`: at once off a runtime; on one, once it has run the
// tasks runnable now, so that one wake-up finds all they settled. The word lives until then.
void wake_settled(std::shared_ptr<SettleWord> word) noexcept;

// The same for any wake: `wake(context.get())` at once off a runtime, and on one once it has
// run the tasks runnable now, `context` kept alive until then.
void wake_after_pass(std::shared_ptr<void> context, void (*wake)(void*) noexcept) noexcept;

template <class T>
void Scheduler::hook_done(Task<T>& task, bool& done) noexcept {
    if (!task.valid())
        internal_fault("block_on was given an empty task");
    task.handle().promise().set_hook(
        detail::CompletionHook{[](void* flag) noexcept -> std::coroutine_handle<> {
                                   *static_cast<bool*>(flag) = true;
                                   return std::noop_coroutine();
                               },
                               &done});
}

template <class T>
T Scheduler::block_on(Task<T> task) {
    bool done = false;
    hook_done(task, done);
    drive(task.handle(), done);
    return task.take_result();
}

template <class Make>
typename std::invoke_result_t<Make&>::value_type Scheduler::block_on_made(Make make) {
    const Driving driving(*this);
    // Declared after `driving`, so the frame is freed while the runtime is still current.
    auto task = make();
    bool done = false;
    hook_done(task, done);
    run_until(task.handle(), done);
    return task.take_result();
}

}  // namespace quorvelin::runtime
