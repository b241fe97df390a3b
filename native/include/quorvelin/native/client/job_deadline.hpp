#pragma once

// What a job answers when its deadline passes, decided in this one place for every job
// kind and both transports. Every job (synchronous, scoped and asynchronous) is raced
// against its deadline, counted from its submission, by the worker: a job still queued
// then is never started, and one that is running has its body destroyed. Only the worker
// knows whether a byte of a mutation had left by then, so the verdict is its own.

#include <chrono>

#include "quorvelin/core/client/client_core.hpp"
#include "quorvelin/core/client/request_correlation.hpp"
#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/runtime/timed.hpp"

namespace quorvelin::native {

// How long past its deadline a synchronous caller waits for the worker's verdict: the
// worker answers at the deadline itself, so this only covers its wake-up. It is a bound:
// past it the caller answers for itself (await_verdict).
inline constexpr std::chrono::milliseconds DEADLINE_VERDICT_MARGIN{10};

// Whose requests a job's destruction may cut short: a namespace job's own (an open or
// create, a policy update, a delete), or an item request's, under which an implicit
// namespace open is not the caller's request.
enum class JobRequests : bool { Item, Namespace };

// Failed, Timeout, "client operation timed out: …" when none of the job's own mutations
// can have left; otherwise OutcomeUnknown, "{OPERATION} result is unknown after request
// transmission: …" with the timeout as its cause.
NativeResult deadline_reached_result(const core::CutShortMutations& cut_short,
                                     JobRequests requests);

// Destroys the body the deadline cut short while the client's request table watches, and
// answers for it. The deadline is the job's requests' own: their exchanges end as their
// own deadline would end them, judged from the job's submission.
template <class T>
NativeResult end_at_deadline(core::ClientCore& core, runtime::detail::DeadlineRace<T>& race,
                             JobRequests requests) {
    core::CutShortWatch watch(
        core.requests(), race.deadline() - core::to_nanoseconds(core.settings().request_timeout));
    race.drop_unfinished();
    return deadline_reached_result(watch.seen(), requests);
}

}  // namespace quorvelin::native
