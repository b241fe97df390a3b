#pragma once

// What an asynchronous request and its job share: whether it may change stored data, and
// who has it now. Each side moves the state by compare-and-swap only, so exactly one side
// wins each race.

#include <atomic>
#include <cstdint>
#include <memory>

namespace quorvelin::native {

enum class AdmissionState : std::uint8_t {
    Queued = 0,
    Admitted = 1,
    Withdrawn = 2,
    CancelRequested = 3,
    Completed = 4,
    Abandoned = 5,
};

// Pick-up (Queued to Admitted), withdrawal and cancel request by the caller, completion and
// abandonment by the worker; nothing else, so a stale side can never undo a settled state.
constexpr bool admission_transition_exists(AdmissionState from, AdmissionState to) noexcept {
    using enum AdmissionState;
    return (from == Queued && (to == Admitted || to == Withdrawn)) ||
           (from == Admitted && (to == CancelRequested || to == Completed)) ||
           (from == CancelRequested && to == Abandoned);
}

struct RequestAdmission {
    RequestAdmission(bool is_mutation, AdmissionState initial)
        : mutation(is_mutation), state(initial) {}

    AdmissionState load() const noexcept { return state.load(std::memory_order_acquire); }
    // One transition; false (nothing changes) when the state is not `from` or the move is
    // not one of the five that exist.
    bool transition(AdmissionState from, AdmissionState to) noexcept {
        return admission_transition_exists(from, to) &&
               state.compare_exchange_strong(from, to, std::memory_order_acq_rel,
                                             std::memory_order_acquire);
    }

    const bool mutation;
    std::atomic<AdmissionState> state;
};

using SharedAdmission = std::shared_ptr<RequestAdmission>;

// Whether an execute-family code may change stored data (SET, DELETE and the SET forms of
// the value-format codes); namespace codes, SYNC and reconnect do not count.
bool execute_code_is_mutation(std::uint32_t operation) noexcept;
// The structured call's rule: SET and DELETE.
bool structured_code_is_mutation(std::uint32_t operation) noexcept;

}  // namespace quorvelin::native
