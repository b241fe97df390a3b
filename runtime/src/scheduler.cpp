#include "quorvelin/runtime/scheduler.hpp"

#include <malloc.h>
#include <sys/prctl.h>

#include <algorithm>
#include <utility>

#include "quorvelin/runtime/async_mutex.hpp"
#include "quorvelin/runtime/blocking_pool.hpp"
#include "quorvelin/runtime/timed.hpp"

namespace quorvelin::runtime {

namespace {

// Static TLS: every frame, wake and timer reads it, and the general model costs each read a
// call. A library loaded later takes its few bytes from the space kept for that.
thread_local Scheduler* t_current [[gnu::tls_model("initial-exec")]] = nullptr;
thread_local bool t_timer_slack_set = false;

// A thread's default timer slack (50 us) delays every wait with a deadline by up to that
// much: a 1 us timer would fire after tens of microseconds. The smallest slack (1 ns; 0
// would restore the default) makes short deadlines fire on time. Once per driving thread.
void use_least_timer_slack() noexcept {
    if (!t_timer_slack_set) {
        t_timer_slack_set = true;
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
}

// Resumes per pass before the loop looks at I/O again, so tasks that keep yielding
// cannot starve sockets and timers.
constexpr std::size_t kRunBudget = 1024;
constexpr std::size_t kBlockingThreads = 4;
// Nearer deadlines (a protocol's own timers) move earlier often, and each move would re-arm
// the runtime's standing timer with a system call; they take a timeout with the wait.
constexpr auto kStandingTimerAfter = std::chrono::milliseconds(100);
// How long a runtime sleeps with nothing to do before it gives its kept frames back: a
// worker between the calls of a steady caller keeps them, an idle one (of a client kept
// for later, one of many in a process) holds none.
constexpr auto kFramesKeptWhileIdle = std::chrono::seconds(1);

}  // namespace

// Made and dropped once per spawned task (a worker spawns one per pipelined request), so its
// block comes and goes the way the task's frames do.
struct Scheduler::SpawnRecord : ListHook, FrameCacheAllocated {
    ReadyNode start;
    Task<void> task;
    Scheduler* owner = nullptr;
    bool background = false;
};

Scheduler::Scheduler(RuntimeKind kind, std::shared_ptr<const RemoteWake> wake)
    : kind_(kind),
      wake_(std::move(wake)),
      pool_(std::make_unique<BlockingPool>(kBlockingThreads, "quorvelin-block")) {}

Scheduler::~Scheduler() {
    // Runtimes destroy their tasks first; this is only the backstop.
    destroy_spawned();
    stop_blocking_pool();
    wake_deferred();
}

namespace detail {

// The cache belongs to the runtime the thread drives, so it needs no lock and lives no
// longer than the runtime; frames made or freed elsewhere (before block_on, on another
// thread) take the allocator's way. Either way a block has its class's size, so it may
// be freed into any cache or to the allocator.
void* allocate_task_frame(std::size_t size) {
    const std::size_t block = FrameCache::block_size(size);
    if (t_current != nullptr) {
        if (void* kept = t_current->frame_cache_.take(block))
            return kept;
    }
    return ::operator new(block);
}

void free_task_frame(void* frame, std::size_t size) noexcept {
    const std::size_t block = FrameCache::block_size(size);
    if (t_current != nullptr && t_current->frame_cache_.keep(frame, block))
        return;
    ::operator delete(frame, block);
}

}  // namespace detail

Scheduler* Scheduler::current() noexcept {
    return t_current;
}

Scheduler& current_scheduler() {
    Scheduler* scheduler = Scheduler::current();
    if (scheduler == nullptr)
        internal_fault("a runtime facility was awaited outside a runtime");
    return *scheduler;
}

PendingWake Scheduler::schedule_waking_later(ReadyNode& node) noexcept {
    if (t_current == this) {
        schedule_local(node);
        return {};
    }
    std::lock_guard lock(remote_mutex_);
    if (node.place_.load(std::memory_order_relaxed) != ReadyNode::kNowhere)
        return {};
    node.queued_on_ = this;
    node.place_.store(ReadyNode::kRemote, std::memory_order_release);
    remote_.push_back(node);
    // Pairs with sleep_in_poll: either the driver sees the flag before it blocks, or this
    // sees it asleep. Decided under the lock, while the runtime surely exists: once it is
    // let go, the driver may run the task and the runtime may go before the wake is sent.
    if (!remote_signalled_.exchange(true, std::memory_order_seq_cst) &&
        sleeping_.load(std::memory_order_seq_cst))
        return PendingWake(wake_);
    return {};
}

void Scheduler::schedule_local(ReadyNode& node) noexcept {
    if (node.place_.load(std::memory_order_relaxed) != ReadyNode::kNowhere)
        return;
    node.queued_on_ = this;
    node.place_.store(ReadyNode::kLocal, std::memory_order_relaxed);
    local_.push_back(node);
}

void Scheduler::drain_remote() noexcept {
    remote_signalled_.store(false, std::memory_order_release);
    std::lock_guard lock(remote_mutex_);
    move_to_local(remote_);
}

void Scheduler::move_to_local(IntrusiveList<ReadyNode>& queue) noexcept {
    while (ReadyNode* node = queue.pop_front()) {
        node->place_.store(ReadyNode::kLocal, std::memory_order_relaxed);
        local_.push_back(*node);
    }
}

void Scheduler::unlink(ReadyNode& node) noexcept {
    if (node.place_.load(std::memory_order_acquire) == ReadyNode::kRemote) {
        std::lock_guard lock(remote_mutex_);
        // Still remote: only the driving thread, which is this one, moves it elsewhere.
        IntrusiveList<ReadyNode>::remove(node);
        node.place_.store(ReadyNode::kNowhere, std::memory_order_relaxed);
        return;
    }
    IntrusiveList<ReadyNode>::remove(node);
    node.place_.store(ReadyNode::kNowhere, std::memory_order_relaxed);
}

std::size_t Scheduler::run_ready() noexcept {
    std::size_t resumed = 0;
    while (resumed < kRunBudget) {
        ReadyNode* node = local_.pop_front();
        if (node == nullptr)
            break;
        node->place_.store(ReadyNode::kNowhere, std::memory_order_relaxed);
        ++resumed;
        node->handle.resume();
    }
    // Most passes settle no word: they are left without a call.
    if (!deferred_wakes_.empty())
        wake_deferred();
    return resumed;
}

void wake_settled(std::shared_ptr<SettleWord> word) noexcept {
    SettleWord* const raw = word.get();
    wake_after_pass(std::shared_ptr<void>(std::move(word), raw),
                    [](void* settled) noexcept { static_cast<SettleWord*>(settled)->wake(); });
}

void wake_after_pass(std::shared_ptr<void> context, void (*wake)(void*) noexcept) noexcept {
    if (t_current == nullptr) {
        wake(context.get());
        return;
    }
    t_current->defer_wake({std::move(context), wake});
}

void Scheduler::defer_wake(DeferredWake wake) noexcept {
    try {
        deferred_wakes_.push_back(std::move(wake));
    } catch (...) {
        wake.wake(wake.context.get());
    }
}

void Scheduler::wake_deferred() noexcept {
    for (const DeferredWake& deferred : deferred_wakes_)
        deferred.wake(deferred.context.get());
    deferred_wakes_.clear();
}

// --- timers: an ordered run, and a binary min-heap of registrations that know their index ---

bool Scheduler::earlier(const TimerNode& a, const TimerNode& b) noexcept {
    if (a.deadline_ != b.deadline_)
        return a.deadline_ < b.deadline_;
    return a.sequence_ < b.sequence_;
}

void Scheduler::heap_place(TimerNode* timer, std::size_t index) noexcept {
    timers_[index] = timer;
    timer->heap_index_ = index;
}

// Both sifts carry the timer along in a hole and place each registration they pass once,
// rather than swap it step by step.
void Scheduler::sift_up(TimerNode* timer, std::size_t index) noexcept {
    while (index > 0) {
        const std::size_t parent = (index - 1) / 2;
        if (!earlier(*timer, *timers_[parent]))
            break;
        heap_place(timers_[parent], index);
        index = parent;
    }
    heap_place(timer, index);
}

void Scheduler::sift_down(TimerNode* timer, std::size_t index) noexcept {
    const std::size_t size = timers_.size();
    for (;;) {
        std::size_t child = 2 * index + 1;
        if (child >= size)
            break;
        if (child + 1 < size && earlier(*timers_[child + 1], *timers_[child]))
            ++child;
        if (!earlier(*timers_[child], *timer))
            break;
        heap_place(timers_[child], index);
        index = child;
    }
    heap_place(timer, index);
}

void Scheduler::add_timer(TimerNode& timer) {
    if (timer.owner_ != nullptr)
        internal_fault("timer registered twice");
    timer.owner_ = this;
    timer.sequence_ = next_timer_sequence_++;
    // Its sequence is the latest: it falls due last of the run unless its deadline is earlier.
    if (const TimerNode* last = timer_run_.back();
        last == nullptr || timer.deadline_ >= last->deadline_) {
        timer.in_run_ = true;
        timer_run_.push_back(timer);
        return;
    }
    timers_.push_back(&timer);
    sift_up(&timer, timers_.size() - 1);
}

TimerNode* Scheduler::next_timer() const noexcept {
    TimerNode* run = timer_run_.front();
    if (timers_.empty())
        return run;
    TimerNode* heap = timers_.front();
    return run != nullptr && earlier(*run, *heap) ? run : heap;
}

void Scheduler::remove_timer(TimerNode& timer) noexcept {
    if (timer.owner_ == nullptr)
        return;
    if (timer.in_run_) {
        IntrusiveList<TimerNode>::remove(timer);
        timer.in_run_ = false;
        timer.owner_ = nullptr;
        return;
    }
    const std::size_t index = timer.heap_index_;
    TimerNode* const last = timers_.back();
    timers_.pop_back();
    // The last registration fills the hole, moving whichever way its deadline takes it.
    if (index < timers_.size()) {
        if (index > 0 && earlier(*last, *timers_[(index - 1) / 2]))
            sift_up(last, index);
        else
            sift_down(last, index);
    }
    timer.owner_ = nullptr;
}

void Scheduler::fire_timers(Instant now) noexcept {
    for (TimerNode* due = next_timer(); due != nullptr && due->deadline_ <= now;
         due = next_timer()) {
        TimerNode& timer = *due;
        remove_timer(timer);
        ReadyNode& node = timer.ready_;
        if (timer.late_) {
            node.queued_on_ = this;
            node.place_.store(ReadyNode::kLate, std::memory_order_relaxed);
            late_.push_back(node);
        } else {
            schedule_local(node);
        }
    }
}

// --- detached tasks ---

void Scheduler::spawn(Task<void> task) {
    spawn_as(std::move(task), false);
}

void Scheduler::spawn_background(Task<void> task) {
    spawn_as(std::move(task), true);
}

void Scheduler::spawn_as(Task<void> task, bool background) {
    if (!task.valid())
        internal_fault("spawn was given an empty task");
    auto record = std::make_unique<SpawnRecord>();
    record->owner = this;
    record->background = background;
    record->start.handle = task.handle();
    task.handle().promise().set_hook(
        detail::CompletionHook{&Scheduler::finish_spawned, record.get()});
    record->task = std::move(task);
    SpawnRecord& started = *record.release();
    {
        std::lock_guard lock(spawned_mutex_);
        spawned_.push_back(started);
        ++spawned_count_;
        background_count_ += background ? 1 : 0;
    }
    schedule(started.start);
}

std::size_t Scheduler::spawned_tasks() const noexcept {
    std::lock_guard lock(spawned_mutex_);
    return spawned_count_;
}

std::size_t Scheduler::foreground_tasks() const noexcept {
    std::lock_guard lock(spawned_mutex_);
    return spawned_count_ - background_count_;
}

std::optional<Instant> Scheduler::next_due() const noexcept {
    if (!local_.empty() || !late_.empty() || remote_signalled_.load(std::memory_order_acquire))
        return Clock::now();
    if (const TimerNode* first = next_timer())
        return first->deadline_;
    return std::nullopt;
}

std::coroutine_handle<> Scheduler::finish_spawned(void* context) noexcept {
    auto* record = static_cast<SpawnRecord*>(context);
    Scheduler* owner = record->owner;
    std::size_t left = 0;
    {
        std::lock_guard lock(owner->spawned_mutex_);
        IntrusiveList<SpawnRecord>::remove(*record);
        left = --owner->spawned_count_;
        owner->background_count_ -= record->background ? 1 : 0;
    }
    // Destroys the finished frame we are being called from; nothing touches it after.
    delete record;
    if (left == 0 && owner->spawned_ended_ != nullptr)
        owner->spawned_ended_->notify_all();
    return std::noop_coroutine();
}

namespace {

// Detached tasks end on the driving thread, which runs this too: no end goes unnoticed
// between the look and the wait.
Task<void> all_spawned_ended(const Scheduler& scheduler, Notify& ended) {
    while (scheduler.spawned_tasks() > 0)
        co_await ended.notified();
}

Task<void> spawned_ended_by(Instant until, const Scheduler& scheduler, Notify& ended) {
    (void)co_await deadline_race(until, all_spawned_ended(scheduler, ended));
}

}  // namespace

void Scheduler::wind_down(Instant until) {
    if (spawned_tasks() == 0 || Clock::now() >= until)
        return;
    Notify ended;
    spawned_ended_ = &ended;
    winding_down_ = until;
    struct Over {
        Scheduler& self;
        ~Over() {
            self.winding_down_.reset();
            self.spawned_ended_ = nullptr;
        }
    } over{*this};
    block_on(spawned_ended_by(until, *this, ended));
}

void Scheduler::destroy_spawned() noexcept {
    for (;;) {
        SpawnRecord* record = nullptr;
        {
            std::lock_guard lock(spawned_mutex_);
            record = spawned_.pop_front();
            if (record == nullptr)
                return;
            --spawned_count_;
        }
        delete record;
    }
}

void Scheduler::stop_blocking_pool() noexcept {
    if (pool_)
        pool_->stop();
}

// --- the driving loop ---

void Scheduler::sleep_in_poll(std::optional<Clock::duration> timeout) {
    if (timeout && *timeout <= Clock::duration::zero()) {
        poll_io(timeout);
    } else {
        sleeping_.store(true, std::memory_order_seq_cst);
        // Work that came while this thread was awake raised no signal: take it instead.
        if (remote_signalled_.load(std::memory_order_seq_cst))
            timeout = Clock::duration::zero();
        poll_io(timeout);
        sleeping_.store(false, std::memory_order_relaxed);
    }
    if (remote_signalled_.load(std::memory_order_acquire))
        drain_remote();
}

// Kept frames bound the sleep: one that lasts that bound with nothing to run after it gives
// them back. The allocator keeps what is freed for its next requests, so it is asked to hand
// its free pages back too: a call over every arena, once when the runtime falls idle.
void Scheduler::sleep_in_poll_keeping_frames(std::optional<Clock::duration> timeout) {
    if (frame_cache_.empty() || (timeout && *timeout < kFramesKeptWhileIdle)) {
        sleep_in_poll(timeout);
        return;
    }
    const Instant from = Clock::now();
    sleep_in_poll(kFramesKeptWhileIdle);
    if (local_.empty() && Clock::now() - from >= kFramesKeptWhileIdle) {
        frame_cache_.release();
        malloc_trim(0);
    }
}

void Scheduler::release_frames_unless_steady() noexcept {
    const Instant now = Clock::now();
    if (!last_turn_ended_ || now - *last_turn_ended_ >= kFramesKeptWhileIdle)
        frame_cache_.release();
    last_turn_ended_ = now;
}

Scheduler::Driving::Driving(Scheduler& self) : self_(self) {
    if (self.driving_.exchange(true, std::memory_order_acquire)) {
        internal_fault("a runtime is driven by two threads at once");
    }
    use_least_timer_slack();
    previous_ = std::exchange(t_current, &self);
    self.begin_drive();
}

Scheduler::Driving::~Driving() {
    self_.wake_deferred();
    t_current = previous_;
    self_.driving_.store(false, std::memory_order_release);
}

void Scheduler::drive(std::coroutine_handle<> root, const bool& done) {
    const Driving driving(*this);
    run_until(root, done);
}

void Scheduler::run_until(std::coroutine_handle<> root, const bool& done) {
    // Tasks scheduled while nobody drove the runtime (spawned from outside) come first.
    if (remote_signalled_.load(std::memory_order_acquire))
        drain_remote();
    root.resume();
    while (!done) {
        run_ready();
        if (done)
            break;

        std::optional<Clock::duration> timeout;
        if (!local_.empty() || !late_.empty()) {
            timeout = Clock::duration::zero();
        } else if (const TimerNode* first = next_timer()) {
            const Instant next = first->deadline_;
            timeout = std::max(Clock::duration::zero(), next - Clock::now());
            if (*timeout > kStandingTimerAfter && wake_at(next))
                timeout.reset();
        }
        sleep_in_poll_keeping_frames(timeout);
        run_ready();
        if (done)
            break;

        // Timers after the work that the same wake-up made runnable.
        fire_timers(Clock::now());
        run_ready();
        if (done)
            break;

        // Deadlines of timed steps queue behind everything this wake-up made runnable, so
        // that work wins; tasks that yield later queue behind them, so a busy loop cannot
        // put a due deadline off.
        move_to_local(late_);
    }
}

}  // namespace quorvelin::runtime
