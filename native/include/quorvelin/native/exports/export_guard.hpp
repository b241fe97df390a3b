#pragma once

// The fault guard of every export that does client work: an internal fault (or anything
// else thrown) becomes the "native client panicked" record instead of crossing the C
// boundary.

#include <string_view>
#include <utility>

#include "quorvelin/native/records/native_result.hpp"

namespace quorvelin::native {

inline constexpr std::string_view kNativeClientPanicked = "native client panicked";

// (Failed, Error, Internal) "native client panicked".
inline NativeResult native_client_panicked_result() {
    return failure_result(QUORVELIN_RESULT_STATUS_FAILED, QUORVELIN_RESULT_KIND_ERROR,
                          QUORVELIN_ERROR_CATEGORY_INTERNAL, kNativeClientPanicked);
}

// Runs `body` (returning a NativeResult) and hands its record to the caller. NULL only when
// not even the panic record can be allocated.
template <class Body>
NativeResult* guarded_export(Body&& body) noexcept {
    try {
        return release_to_caller(std::forward<Body>(body)());
    } catch (...) {
    }
    try {
        return release_to_caller(native_client_panicked_result());
    } catch (...) {
        return nullptr;
    }
}

}  // namespace quorvelin::native
