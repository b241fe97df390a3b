#pragma once

// The right to drive a client's runtime. The worker holds it while it has work; idle (nothing
// queued, nothing of its own left on the runtime) it lends the runtime out and sleeps, and a
// synchronous caller that finds it lent runs its job on its own thread: no hand-off to the
// worker and back, and no sleep of either thread but the wait for the server. The runtime is
// lent from the connect on, and the worker is started only on the first wake: a client whose
// every call runs inline never has a thread of its own. A runtime with timers of its own (a
// QUIC connection's: acknowledgements, loss recovery, keep-alive) is lent out too: its
// worker, started at once, sleeps until the first of them and drives it then, and a caller
// that moved one earlier wakes it.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "quorvelin/native/client/worker_job.hpp"
#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/job_queue.hpp"
#include "quorvelin/runtime/named_thread.hpp"

namespace quorvelin::native {

class RuntimeTurn {
  public:
    // How a turn on the lent runtime left it.
    struct TurnEnd {
        // Tasks left on the runtime (a reconnect), which only the worker may go on driving.
        bool left_work = false;
        // When the runtime next needs driving for timers of its own; nothing if never.
        std::optional<runtime::Instant> due;
    };

    // Runs a synchronous job to its verdict on the lent runtime, from the worker's own
    // runner.
    using RunLent = NativeResult (*)(void* runner, WorkerJob& job, TurnEnd& end);

    // How late a timer of a lent runtime may be driven. Nothing then waits on the runtime
    // but the connection itself, whose timers bear that: mostly an acknowledgement owed,
    // which the next request carries if it comes sooner (the server allows the
    // acknowledgement delay we announce, 25 ms), and the keep-alive.
    static constexpr auto kTimerSlack = std::chrono::milliseconds(20);

    // Starts the worker, which begins asleep in sleep_until_needed with the runtime lent;
    // nothing when the thread could not be started (the jobs queued are then dropped unrun,
    // and the next wake tries again).
    using StartWorker = std::move_only_function<std::optional<runtime::NamedThread>()>;

    RuntimeTurn() = default;
    RuntimeTurn(const RuntimeTurn&) = delete;
    RuntimeTurn& operator=(const RuntimeTurn&) = delete;
    ~RuntimeTurn();

    // At the connect, before anyone else sees the turn: the runtime is lent out with no worker,
    // which `start` makes once a job is queued or a caller leaves work on the runtime.
    void lend_until_needed(RunLent run, void* runner, StartWorker start);
    // For a runtime with timers: starts the worker now, to sleep until `due` (plus the
    // slack) or a job. False when no thread could be started.
    bool start_worker_now(std::optional<runtime::Instant> due);

    // The free's side; no worker starts after it. Returns the worker when one was started (the
    // caller stops and joins it); otherwise waits for the caller running on the lent runtime,
    // if any, takes the runtime back and drops what `start` held (the client's connection and
    // runtime, closed there).
    std::optional<runtime::NamedThread> close_worker_start();

    // The verdict of `job` (its deadline set), run on the calling thread; nothing, with the
    // job untouched, when the runtime is not lent now or a queued job waits for it (it goes
    // first, as the queue's order says). A caller that finds the turn taken does not wait
    // for it: it queues its job, and the worker takes it once the turn is back.
    std::optional<NativeResult> try_run(WorkerJob& job);

    // Every sender, once its job is queued: wakes the worker if it sleeps.
    void job_queued();

    // The worker's side. lend and take_back under mutex(): the runtime is lent in between.
    std::mutex& mutex() noexcept { return mutex_; }
    void lend(RunLent run, void* runner) noexcept;
    void take_back() noexcept;
    // Before the worker lets the turn go: its next sleep ends by `due` plus the slack.
    void plan(std::optional<runtime::Instant> due) noexcept;

    struct Woken {
        std::optional<WorkerJob> job;  // the one it was woken for, taken from the queue
        // The lent runtime's timers are due, and the worker holds the turn (mutex() is
        // locked for it): it drives them, then lends again.
        bool timers_due = false;
    };
    // Sleeps, the turn let go, until a job is queued (taken and returned), the queue is
    // closed, a caller left work on the runtime, or the plan's time has come and no caller
    // drives the runtime.
    Woken sleep_until_needed(runtime::JobReceiver<WorkerJob>& jobs);

    // A look without the mutex (for tests): lent out, whether or not a caller runs on it.
    bool lent() const noexcept { return lent_.load(std::memory_order_relaxed); }

  private:
    void wake(bool work_left);
    // A caller's turn ended with `due`: the worker wakes sooner if it planned later.
    void note_due(std::optional<runtime::Instant> due);
    void start_worker_once();

    std::mutex mutex_;
    RunLent run_ = nullptr;
    void* runner_ = nullptr;
    std::atomic<bool> lent_{false};
    // Set by a sender that found the worker asleep: no caller takes the turn before it.
    std::atomic<bool> wanted_{false};

    // The worker's sleep. A sender reads `asleep_` after its job is in the queue, and the
    // worker looks at the queue after raising it, under the queue's lock: one of them sees
    // the other, so no job is left queued with the worker asleep.
    std::atomic<bool> asleep_{false};
    std::mutex sleep_mutex_;
    std::condition_variable woken_;
    bool wake_ = false;
    bool work_left_ = false;
    // When the sleeping worker drives the lent runtime's timers; max: not before a job.
    runtime::Instant planned_ = runtime::Instant::max();
    bool replanned_ = false;  // moved by a caller while the worker slept

    // Set once the worker runs: wakes after that skip start_mutex_.
    std::atomic<bool> started_{false};
    std::mutex start_mutex_;
    StartWorker start_;
    std::optional<runtime::NamedThread> worker_;
    bool closed_ = false;
};

}  // namespace quorvelin::native
