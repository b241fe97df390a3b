/* The C side of python_async_bench.py: COUNT asynchronous GETs of one 100-byte item, kept
 * IN_FLIGHT at a time, every answer checked. MODE "epoll": one thread waits on the client's
 * completion descriptor and takes settled requests in batches. MODE "threads": IN_FLIGHT
 * threads each submit and block in quorvelin_client_request_wait.
 * Prints "<requests per second> <process CPU ns per request> <calling threads' CPU ns per
 * request>". BENCH_LOOP_CPU, when set, keeps the epoll thread to that CPU while it measures
 * (the threads made before, the library's worker among them, keep the process's CPUs).
 *
 *   c_async_loop ADDRESS CA_FILE TRANSPORT(0 QUIC, 1 TLS) COUNT IN_FLIGHT MODE */
#define _GNU_SOURCE
#include "c_bench_connect.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>

enum { kValueBytes = 100, kBatch = 64 };
static const uint8_t kKey[] = "bench-async";

static double now_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

static QuorvelinNativeRequest* submit_get(QuorvelinNativeClient* client) {
    return quorvelin_client_execute_async(client, QUORVELIN_OPERATION_GET,
                                          QUORVELIN_KEY_SPEC_TEXT, kKey, sizeof kKey - 1, NULL,
                                          0, 0, 0, 0);
}

/* Reads, checks and frees a settled request; 0 when it is the expected value. */
static int finish(QuorvelinNativeRequest* request) {
    QuorvelinNativeResult* result = quorvelin_client_request_wait(request, 10000);
    const int ok = quorvelin_client_result_kind(result) == QUORVELIN_RESULT_KIND_VALUE &&
                   quorvelin_client_result_data_length(result) == kValueBytes;
    if (!ok)
        fprintf(stderr, "c_async_loop: %.*s\n",
                (int)quorvelin_client_result_data_length(result),
                (const char*)quorvelin_client_result_data(result));
    quorvelin_client_result_free(result);
    quorvelin_client_request_free(request);
    return ok ? 0 : 1;
}

static int run_epoll(QuorvelinNativeClient* client, long count, long in_flight) {
    const int epoll = epoll_create1(0);
    struct epoll_event event = {.events = EPOLLIN};
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, quorvelin_client_completion_fd(client), &event))
        return 1;
    long submitted = 0, done = 0;
    for (; submitted < in_flight && submitted < count; ++submitted)
        quorvelin_client_request_watch(submit_get(client), (uint64_t)submitted);
    QuorvelinNativeCompletion batch[kBatch];
    while (done < count) {
        if (epoll_wait(epoll, &event, 1, -1) < 0)
            continue;
        size_t taken;
        do {
            taken = quorvelin_client_completions_take(client, batch, kBatch);
            for (size_t i = 0; i < taken; ++i) {
                if (finish(batch[i].request))
                    return 1;
                ++done;
                if (submitted < count)
                    quorvelin_client_request_watch(submit_get(client), (uint64_t)submitted++);
            }
        } while (taken == kBatch);
    }
    return 0;
}

struct waiter {
    QuorvelinNativeClient* client;
    long count;
    int failed;
};

static void* wait_loop(void* argument) {
    struct waiter* self = argument;
    for (long i = 0; i < self->count && !self->failed; ++i)
        self->failed = finish(submit_get(self->client));
    return NULL;
}

static int run_threads(QuorvelinNativeClient* client, long count, long in_flight) {
    pthread_t* threads = calloc((size_t)in_flight, sizeof *threads);
    struct waiter* waiters = calloc((size_t)in_flight, sizeof *waiters);
    for (long i = 0; i < in_flight; ++i) {
        waiters[i] = (struct waiter){client, count / in_flight + (i < count % in_flight), 0};
        pthread_create(&threads[i], NULL, wait_loop, &waiters[i]);
    }
    int failed = 0;
    for (long i = 0; i < in_flight; ++i) {
        pthread_join(threads[i], NULL);
        failed |= waiters[i].failed;
    }
    free(threads);
    free(waiters);
    return failed;
}

int main(int argc, char** argv) {
    const long count = argc == 7 ? atol(argv[4]) : 0, in_flight = argc == 7 ? atol(argv[5]) : 0;
    if (argc != 7 || count <= 0 || in_flight <= 0 ||
        (strcmp(argv[6], "epoll") && strcmp(argv[6], "threads"))) {
        fprintf(stderr,
                "usage: c_async_loop ADDRESS CA_FILE TRANSPORT COUNT IN_FLIGHT epoll|threads\n");
        return 2;
    }
    QuorvelinNativeClient* client = bench_connect(argv[1], argv[2], (uint32_t)atoi(argv[3]));
    if (!client)
        return 1;
    unsigned char value[kValueBytes];
    memset(value, 'v', sizeof value);
    QuorvelinNativeResult* set =
        quorvelin_client_execute_typed(client, QUORVELIN_OPERATION_SET, QUORVELIN_KEY_SPEC_TEXT,
                                       kKey, sizeof kKey - 1, value, sizeof value, 0, 0, 0);
    quorvelin_client_result_free(set);

    const int use_epoll = strcmp(argv[6], "epoll") == 0;
    const char* loop_cpu = getenv("BENCH_LOOP_CPU");
    if (loop_cpu && use_epoll) {
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(atoi(loop_cpu), &only);
        pthread_setaffinity_np(pthread_self(), sizeof only, &only);
    }
    const double wall = now_ns(CLOCK_MONOTONIC), cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    const double thread_cpu = now_ns(CLOCK_THREAD_CPUTIME_ID);
    const int failed = use_epoll ? run_epoll(client, count, in_flight)
                                 : run_threads(client, count, in_flight);
    const double loop_ns = now_ns(CLOCK_THREAD_CPUTIME_ID) - thread_cpu;
    const double wall_ns = now_ns(CLOCK_MONOTONIC) - wall;
    const double cpu_ns = now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    quorvelin_client_free(client);
    if (failed)
        return 1;
    /* The waiting threads' CPU is not the main thread's; the threads mode reports 0 there. */
    printf("%.0f %.0f %.0f\n", (double)count / wall_ns * 1e9, cpu_ns / (double)count,
           use_epoll ? loop_ns / (double)count : 0.0);
    return 0;
}
