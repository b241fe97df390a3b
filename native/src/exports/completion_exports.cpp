// The completion descriptor's exports. Like the handle exports they carry no fault guard:
// nothing under them throws.
#include <algorithm>
#include <array>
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

size_t quorvelin_client_completions_take_results(QuorvelinNativeClient* client,
                                                 QuorvelinNativeSettled* out,
                                                 size_t capacity) noexcept {
    if (client == nullptr || out == nullptr || !client->origin.is_current())
        return 0;
    std::array<QuorvelinNativeCompletion, 64> taken{};
    size_t total = 0;
    while (total < capacity) {
        const size_t wanted = std::min(capacity - total, taken.size());
        const size_t count = client->completions->take(taken.data(), wanted);
        for (size_t i = 0; i < count; ++i) {
            // Settled before it was listed, so the wait answers at once.
            QuorvelinNativeResult* result = quorvelin_client_request_wait(taken[i].request, 0);
            quorvelin_client_request_free(taken[i].request);
            QuorvelinNativeSettled& settled = out[total + i];
            settled = {.tag = taken[i].tag, .result = result, .fields = {}};
            quorvelin_client_result_read(result, &settled.fields);
        }
        total += count;
        if (count < wanted)
            break;
    }
    return total;
}

}  // extern "C"
