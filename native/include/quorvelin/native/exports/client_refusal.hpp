#pragma once

// What a call on a client answers before it looks at anything else.

#include <optional>

#include "quorvelin/native/records/native_result.hpp"
#include "quorvelin/runtime/process_origin.hpp"

namespace quorvelin::native {

// (Failed, Error, Closed) for a handle made in another process: the caller is a forked
// child, which has none of the threads and connections behind it. Answered at once, before
// any lock of the handle is taken: a thread of the parent may have held one at the fork.
NativeResult other_process_result(const runtime::ProcessOrigin& origin);

// NULL ("client pointer must not be null"), or a client of another process; none otherwise.
std::optional<NativeResult> client_refusal(const NativeClient* client);

}  // namespace quorvelin::native
