#include "quorvelin/native/client/runtime_turn.hpp"

#include <pthread.h>

#include <utility>

namespace quorvelin::native {

std::optional<NativeResult> RuntimeTurn::try_run(WorkerJob& job) {
    const std::unique_lock hold(mutex_, std::try_to_lock);
    if (!hold.owns_lock() || run_ == nullptr || wanted_.load(std::memory_order_relaxed))
        return std::nullopt;
    TurnEnd end;
    // The runtime's waits are cancellation points, which a queued call never meets: a cancel
    // that comes meanwhile waits for the call to return, the runtime left whole.
    int cancel_state = 0;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    NativeResult result = run_(runner_, job, end);
    (void)pthread_setcancelstate(cancel_state, nullptr);
    // Woken while the turn is still held: once it is let go, a free may end the client.
    if (end.left_work)
        wake(true);
    else
        note_due(end.due);
    return result;
}

void RuntimeTurn::job_queued() {
    if (!asleep_.load(std::memory_order_seq_cst))
        return;
    wanted_.store(true, std::memory_order_relaxed);
    wake(false);
}

void RuntimeTurn::lend(RunLent run, void* runner) noexcept {
    run_ = run;
    runner_ = runner;
    lent_.store(true, std::memory_order_relaxed);
    // A sender's mark from before the worker last woke may land late: it is spent.
    wanted_.store(false, std::memory_order_relaxed);
}

void RuntimeTurn::take_back() noexcept {
    run_ = nullptr;
    runner_ = nullptr;
    lent_.store(false, std::memory_order_relaxed);
    wanted_.store(false, std::memory_order_relaxed);
}

namespace {

runtime::Instant with_slack(std::optional<runtime::Instant> due) noexcept {
    return due ? runtime::saturating_deadline(*due, RuntimeTurn::kTimerSlack)
               : runtime::Instant::max();
}

}  // namespace

void RuntimeTurn::plan(std::optional<runtime::Instant> due) noexcept {
    const std::lock_guard lock(sleep_mutex_);
    planned_ = with_slack(due);
    replanned_ = false;
}

void RuntimeTurn::note_due(std::optional<runtime::Instant> due) {
    if (!due)
        return;
    const runtime::Instant wanted = with_slack(due);
    const std::lock_guard lock(sleep_mutex_);
    // A plan whose time has passed may be one the worker found the turn taken for: it
    // waits for this turn's word.
    if (wanted < planned_ || planned_ <= runtime::Clock::now()) {
        planned_ = wanted;
        replanned_ = true;
        woken_.notify_one();
    }
}

void RuntimeTurn::wake(bool work_left) {
    {
        const std::lock_guard lock(sleep_mutex_);
        wake_ = true;
        work_left_ = work_left_ || work_left;
        woken_.notify_one();
    }
    // Marked before it starts, so the new worker finds what it was started for.
    start_worker_once();
}

void RuntimeTurn::start_worker_once() {
    if (started_.load(std::memory_order_acquire))
        return;
    const std::lock_guard lock(start_mutex_);
    if (worker_ || closed_ || !start_)
        return;
    worker_ = start_();
    if (worker_) {
        started_.store(true, std::memory_order_release);
        // What it held is the worker's now: the last of it goes with the worker's end.
        start_ = nullptr;
    } else {
        // Its jobs were dropped: callers may run inline again.
        wanted_.store(false, std::memory_order_relaxed);
    }
}

void RuntimeTurn::lend_until_needed(RunLent run, void* runner, StartWorker start) {
    {
        const std::lock_guard hold(mutex_);
        lend(run, runner);
    }
    const std::lock_guard lock(start_mutex_);
    start_ = std::move(start);
    // Not started counts as asleep: the first job queued wakes it, which starts it.
    asleep_.store(true, std::memory_order_seq_cst);
}

bool RuntimeTurn::start_worker_now(std::optional<runtime::Instant> due) {
    plan(due);
    start_worker_once();
    return started_.load(std::memory_order_acquire);
}

std::optional<runtime::NamedThread> RuntimeTurn::close_worker_start() {
    StartWorker unstarted;
    {
        const std::lock_guard lock(start_mutex_);
        closed_ = true;
        if (worker_)
            return std::exchange(worker_, std::nullopt);
        unstarted = std::move(start_);
    }
    // Not under start_mutex_: a caller on the runtime takes that one while it holds the turn.
    {
        const std::lock_guard hold(mutex_);
        take_back();
    }
    return std::nullopt;
}

RuntimeTurn::~RuntimeTurn() {
    // A worker is joined, and what an unstarted one would have held is dropped, before the
    // rest of the turn goes.
    worker_.reset();
    start_ = nullptr;
}

RuntimeTurn::Woken RuntimeTurn::sleep_until_needed(runtime::JobReceiver<WorkerJob>& jobs) {
    asleep_.store(true, std::memory_order_seq_cst);
    Woken woken;
    for (;;) {
        auto queued = jobs.try_receive();
        if (queued) {
            woken.job.emplace(std::move(*queued));
            break;
        }
        if (queued.error() == runtime::TryReceiveError::Disconnected)
            break;
        std::unique_lock lock(sleep_mutex_);
        const auto roused = [this] { return wake_ || replanned_; };
        if (planned_ == runtime::Instant::max())
            woken_.wait(lock, roused);
        else
            (void)woken_.wait_until(lock, planned_, roused);
        if (std::exchange(wake_, false)) {
            if (std::exchange(work_left_, false))
                break;
            continue;
        }
        if (std::exchange(replanned_, false) || runtime::Clock::now() < planned_)
            continue;
        // A caller on the runtime drives its timers meanwhile, and says when it is done.
        if (!mutex_.try_lock()) {
            planned_ = runtime::Instant::max();
            continue;
        }
        woken.timers_due = true;
        break;
    }
    asleep_.store(false, std::memory_order_relaxed);
    return woken;
}

}  // namespace quorvelin::native
