// The completion descriptor's exports. Like the handle exports they carry no fault guard:
// nothing under them throws.
#include <cerrno>

#include "quorvelin/native/client/native_client.hpp"
#include "quorvelin/native/exports/native_request.hpp"

extern "C" {

int quorvelin_client_completion_fd(QuorvelinNativeClient* client) noexcept {
    if (client == nullptr)
        return -1;
    // A forked child's copy: the parent's worker, not the child, would write it.
    if (!client->origin.is_current()) [[unlikely]] {
        errno = EPERM;
        return -1;
    }
    return client->completions->descriptor();
}

uint32_t quorvelin_client_request_watch(QuorvelinNativeRequest* request, uint64_t tag) noexcept {
    if (request == nullptr)
        return QUORVELIN_WATCH_INVALID;
    if (!request->origin.is_current()) [[unlikely]]
        return QUORVELIN_WATCH_OTHER_PROCESS;
    return request->watch.watch(*request, tag);
}

size_t quorvelin_client_completions_take(QuorvelinNativeClient* client,
                                         QuorvelinNativeCompletion* out, size_t capacity) noexcept {
    // A forked child's copy: its list's lock may have been held by a parent thread.
    if (client == nullptr || out == nullptr || !client->origin.is_current())
        return 0;
    return client->completions->take(out, capacity);
}

}  // extern "C"
