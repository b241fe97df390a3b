#include "quorvelin/native/client/admitted_tasks.hpp"

#include <string_view>
#include <utility>

#include "quorvelin/native/admission/admission_settlement.hpp"
#include "quorvelin/native/client/job_deadline.hpp"
#include "quorvelin/runtime/timed.hpp"

namespace quorvelin::native {

namespace {

// The reply of an admitted request, answered once: with the record the settlement chose,
// or, when the task ends without one, with what its caller may still rely on.
class AdmittedReply {
  public:
    AdmittedReply(bool mutation, ReplySender reply) noexcept
        : mutation_(mutation), reply_(std::move(reply)) {}
    AdmittedReply(const AdmittedReply&) = delete;
    AdmittedReply& operator=(const AdmittedReply&) = delete;
    // Destroyed unanswered: the task was destroyed before its end.
    ~AdmittedReply() { cut_short(QUORVELIN_ERROR_CATEGORY_CLOSED, "the worker stopped"); }

    // A result nobody waits for any more is dropped with everything it holds.
    void deliver(NativeResult&& result) {
        answered_ = true;
        (void)reply_.send(std::move(result));
    }

    // A mutation's request may have left, so its failure would be a guess; any other
    // request's channel closes unanswered.
    void cut_short(ErrorCategory cause, std::string_view after) noexcept {
        if (std::exchange(answered_, true) || !mutation_)
            return;
        try {
            (void)reply_.send(unknown_outcome_result(cause, after));
        } catch (...) {
            // no memory for the record: the channel closes unanswered
        }
    }

  private:
    bool mutation_;
    bool answered_ = false;
    ReplySender reply_;
};

}  // namespace

AdmittedTasks::Entry::~Entry() {
    if (state_ && --state_->running == 0)
        state_->none_left.waker().wake();
}

AdmittedTasks::Entry AdmittedTasks::enter() {
    ++state_->running;
    return Entry(state_);
}

runtime::Task<void> AdmittedTasks::all_ended() const {
    const std::shared_ptr<State> state = state_;
    while (state->running != 0)
        co_await state->none_left.wait();
}

// The answer is made first so that it goes last: a task destroyed at a suspension drops its
// body, reservation and all, before the answer is sent.
runtime::Task<void> admitted_task(JobTask<NativeResult> body, runtime::Instant deadline,
                                  std::shared_ptr<core::ClientCore> core, SharedAdmission admission,
                                  ReplySender reply, [[maybe_unused]] AdmittedTasks::Entry entry) {
    AdmittedReply answer(admission->mutation, std::move(reply));
    // Settled where it lands: the record moves once more, into the channel.
    NativeResult chosen;
    try {
        {
            auto race = runtime::deadline_race(deadline, std::move(body));
            auto finished = co_await race;
            chosen =
                finished ? std::move(*finished) : end_at_deadline(*core, race, JobRequests::Item);
        }
        settle_admission(*admission, chosen);
    } catch (...) {
        answer.cut_short(QUORVELIN_ERROR_CATEGORY_INTERNAL, "a worker fault");
        co_return;
    }
    admission.reset();
    answer.deliver(std::move(chosen));
}

}  // namespace quorvelin::native
