#pragma once

// An admitted asynchronous request from its body to its reply, and the count of those that
// run as tasks of their own, which the worker lets end before it tears its runtime down.

#include <cstddef>
#include <memory>

#include "quorvelin/native/admission/request_admission.hpp"
#include "quorvelin/native/client/worker_job.hpp"
#include "quorvelin/native/jobs/job_bodies.hpp"
#include "quorvelin/runtime/clock.hpp"
#include "quorvelin/runtime/task.hpp"
#include "quorvelin/runtime/waker.hpp"

namespace quorvelin::native {

// The admitted tasks still running on one worker's runtime. Used on the worker thread only.
class AdmittedTasks {
    struct State {
        std::size_t running = 0;
        runtime::WakeSignal none_left;
    };

  public:
    // Held by one task until it ends, whether it finishes or is destroyed.
    class Entry {
      public:
        Entry() = default;
        Entry(Entry&& other) noexcept : state_(std::move(other.state_)) {}
        Entry& operator=(Entry&&) = delete;
        Entry(const Entry&) = delete;
        ~Entry();

      private:
        friend class AdmittedTasks;
        explicit Entry(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    Entry enter();
    std::size_t running() const noexcept { return state_->running; }
    // Completes once every task entered has ended; each ends by its own deadline.
    runtime::Task<void> all_ended() const;

  private:
    // Shared, so that a task destroyed after this object (a runtime torn down on a fault)
    // still has its count to leave.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An admitted request's body, raced against its deadline (counted from its submission; see
// job_deadline.hpp), then its settlement and reply. The body task has taken the job's
// inputs already. A task cut short, by a fault or by being destroyed unfinished,
// tells a mutation's caller that its outcome is unknown (the request may have left);
// another request's channel closes unanswered. Either way its reservation goes back with
// the body first.
runtime::Task<void> admitted_task(JobTask<NativeResult> body, runtime::Instant deadline,
                                  std::shared_ptr<core::ClientCore> core, SharedAdmission admission,
                                  ReplySender reply, AdmittedTasks::Entry entry = {});
// (`core` is read only once the deadline passes: null will do with none.)

}  // namespace quorvelin::native
