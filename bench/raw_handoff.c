/* See raw_handoff.h. */
#define _GNU_SOURCE
#include "raw_handoff.h"

#include <linux/futex.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The reply word: the worker has not answered, has answered, or the caller sleeps. */
enum { REPLY_PENDING = 0, REPLY_DONE = 1, REPLY_SLEEPING = 2 };

/* Passes one request at a time from a calling thread to a worker thread, and puts whichever side
   has nothing to do to sleep. The caller fills `exchange`, resets `reply` and sets `posted`; the
   worker steps the exchange until it ends, stores `answer` and marks `reply` done. `exchange` and
   `answer` are plain fields, so each side may touch them only while the atomics give it the turn.
   Round trips must not overlap, and the handoff may be freed only after the last one has returned. */
struct raw_handoff {
    raw_client* client;
    int epoll;
    int wake;
    pthread_t thread;
    raw_exchange exchange;
    size_t answer; /* the frame's length, 0 on failure */
    atomic_int posted;
    atomic_int stopping;
    atomic_int worker_sleeps;
    atomic_uint reply;
};

static void futex_wait(atomic_uint* word, unsigned expected) {
    /* Returns at once when the word no longer holds `expected`, and may also return without a
       wake, so the caller has to recheck the word in a loop. */
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, NULL, NULL, 0);
}

static void futex_wake(atomic_uint* word) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

static void answer(raw_handoff* handoff, size_t length) {
    handoff->answer = length;
    /* The swap publishes `answer` and tells in the same step whether the caller sleeps; a separate
       load and store could miss a caller that goes to sleep in between. */
    if (atomic_exchange(&handoff->reply, REPLY_DONE) == REPLY_SLEEPING)
        futex_wake(&handoff->reply);
}

static void* serve(void* argument) {
    raw_handoff* handoff = argument;
    int busy = 0;
    for (;;) {
        if (!busy && atomic_load_explicit(&handoff->posted, memory_order_acquire)) {
            /* Cleared before the answer goes out: the caller may post again as soon as it sees the
               reply, and a later clear would erase that request. */
            atomic_store_explicit(&handoff->posted, 0, memory_order_relaxed);
            busy = 1;
        }
        if (busy) {
            const int stepped = raw_client_step(handoff->client, &handoff->exchange);
            if (stepped != 0) {
                busy = 0;
                answer(handoff, stepped == 1 ? handoff->exchange.wanted : 0);
                continue;
            }
        }
        if (atomic_load(&handoff->stopping))
            return NULL;
        /* The worker announces its sleep and then looks at `posted` once more, while the caller
           stores `posted` and then loads `worker_sleeps`. With sequentially consistent order at
           least one side sees the other's store, so no request waits on a sleeping worker. */
        atomic_store(&handoff->worker_sleeps, 1);
        if (!busy && atomic_load(&handoff->posted)) {
            atomic_store_explicit(&handoff->worker_sleeps, 0, memory_order_relaxed);
            continue;
        }
        struct epoll_event events[2];
        const int ready =
            epoll_wait(handoff->epoll, events, 2, raw_client_timeout_ms(handoff->client));
        atomic_store_explicit(&handoff->worker_sleeps, 0, memory_order_relaxed);
        /* Between requests only QUIC's timers and stray datagrams need OpenSSL's turn. */
        int network = ready == 0;
        for (int k = 0; k < ready; ++k)
            network |= events[k].data.u64 == 1;
        if (!busy && network)
            raw_client_handle_events(handoff->client);
    }
}

raw_handoff* raw_handoff_start(raw_client* client, const char* thread_name) {
    raw_handoff* handoff = calloc(1, sizeof *handoff);
    if (handoff == NULL || !raw_client_set_nonblocking(client)) {
        free(handoff);
        raw_client_free(client);
        return NULL;
    }
    handoff->client = client;
    handoff->epoll = epoll_create1(EPOLL_CLOEXEC);
    handoff->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct epoll_event wake = {.events = EPOLLIN | EPOLLET, .data.u64 = 0};
    /* A level-triggered wait would return at once whenever the socket is writable. With edges,
       raw_client_step has to run until OpenSSL wants the socket before the worker may sleep. */
    struct epoll_event socket = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                                 .data.u64 = 1};
    /* The thread starts last, so a failure in this chain leaves no worker to join before the
       cleanup. */
    if (handoff->epoll < 0 || handoff->wake < 0 ||
        epoll_ctl(handoff->epoll, EPOLL_CTL_ADD, handoff->wake, &wake) != 0 ||
        epoll_ctl(handoff->epoll, EPOLL_CTL_ADD, raw_client_fd(client), &socket) != 0 ||
        pthread_create(&handoff->thread, NULL, serve, handoff) != 0) {
        if (handoff->epoll >= 0)
            close(handoff->epoll);
        if (handoff->wake >= 0)
            close(handoff->wake);
        raw_client_free(client);
        free(handoff);
        return NULL;
    }
    pthread_setname_np(handoff->thread, thread_name);
    return handoff;
}

static void wake_worker(raw_handoff* handoff) {
    if (atomic_load(&handoff->worker_sleeps)) {
        const uint64_t one = 1;
        (void)!write(handoff->wake, &one, sizeof one);
    }
}

size_t raw_handoff_round_trip(raw_handoff* handoff, const unsigned char* request,
                              size_t request_length, raw_frame_length_fn frame_length,
                              unsigned char* response, size_t capacity) {
    handoff->exchange = (raw_exchange){.request = request,
                                       .request_length = request_length,
                                       .frame_length = frame_length,
                                       .response = response,
                                       .capacity = capacity};
    atomic_store_explicit(&handoff->reply, REPLY_PENDING, memory_order_relaxed);
    atomic_store(&handoff->posted, 1);
    wake_worker(handoff);
    unsigned seen = atomic_load(&handoff->reply);
    while (seen != REPLY_DONE) {
        /* After an early return from the futex the word still says sleeping, and the caller waits
           again without a swap. A failed swap means the answer came first, and the reload ends the
           loop. */
        if (seen == REPLY_SLEEPING ||
            atomic_compare_exchange_strong(&handoff->reply, &seen, REPLY_SLEEPING))
            futex_wait(&handoff->reply, REPLY_SLEEPING);
        seen = atomic_load(&handoff->reply);
    }
    return handoff->answer;
}

void raw_handoff_free(raw_handoff* handoff) {
    if (handoff == NULL)
        return;
    atomic_store(&handoff->stopping, 1);
    /* Written without a look at `worker_sleeps`: the worker checks `stopping` before it announces
       its sleep, and this edge ends a wait entered after that check. */
    const uint64_t one = 1;
    (void)!write(handoff->wake, &one, sizeof one);
    pthread_join(handoff->thread, NULL);
    close(handoff->epoll);
    close(handoff->wake);
    raw_client_free(handoff->client);
    free(handoff);
}
