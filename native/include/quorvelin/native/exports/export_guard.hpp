#pragma once

// The exports that do client work answer an internal fault on the caller's thread with a
// record instead of letting it cross the C boundary.

#include <utility>

#include "quorvelin/native/records/native_result.hpp"

namespace quorvelin::native {

inline NativeResult caller_fault_result() {
    return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                          QUORVELIN_ERROR_CATEGORY_INTERNAL, "native client panicked");
}

// `body()` builds the record; a fault in it becomes "native client panicked".
template <class Body>
NativeResult* guarded_export(Body&& body) noexcept {
    try {
        return release_to_caller(std::forward<Body>(body)());
    } catch (...) {
        return release_to_caller(caller_fault_result());
    }
}

}  // namespace quorvelin::native
