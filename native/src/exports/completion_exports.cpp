// The completion descriptor's exports. Like the handle exports they carry no fault guard:
// nothing under them throws.
#include "quorvelin/native/client/native_client.hpp"
#include "quorvelin/native/exports/native_request.hpp"

extern "C" {

int quorvelin_client_completion_fd(QuorvelinNativeClient* client) noexcept {
    if (client == nullptr)
        return -1;
    return client->completions->descriptor();
}

uint32_t quorvelin_client_request_watch(QuorvelinNativeRequest* request, uint64_t tag) noexcept {
    if (request == nullptr)
        return QUORVELIN_WATCH_INVALID;
    return request->watch.watch(*request, tag);
}

size_t quorvelin_client_completions_take(QuorvelinNativeClient* client,
                                         QuorvelinNativeCompletion* out, size_t capacity) noexcept {
    if (client == nullptr || out == nullptr)
        return 0;
    return client->completions->take(out, capacity);
}

}  // extern "C"
