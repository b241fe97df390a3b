/* The C side of python_client_bench.py: one client of the shared library, COUNT
 * synchronous GETs of one item through quorvelin_client_execute_typed, each record's data
 * read and freed. Prints "<ns per call> <process CPU ns per call>". GAP_NS (default 0) spins
 * that long between calls, as a caller that does some work of its own between them.
 *
 *   c_get_loop ADDRESS CA_FILE TRANSPORT(0 QUIC, 1 TLS) COUNT VALUE_BYTES [GAP_NS] */
#include "c_bench_connect.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

static int fail(const char* what, QuorvelinNativeResult* result) {
    fprintf(stderr, "c_get_loop: %s: %.*s\n", what,
            (int)quorvelin_client_result_data_length(result),
            (const char*)quorvelin_client_result_data(result));
    quorvelin_client_result_free(result);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: c_get_loop ADDRESS CA_FILE TRANSPORT COUNT VALUE_BYTES [GAP_NS]\n");
        return 2;
    }
    const unsigned transport = (unsigned)atoi(argv[3]);
    const long count = atol(argv[4]);
    const size_t value_len = (size_t)atol(argv[5]);
    const double gap_ns = argc == 7 ? atof(argv[6]) : 0;
    QuorvelinNativeClient* client = bench_connect(argv[1], argv[2], transport);
    if (!client)
        return 1;

    unsigned char* value = malloc(value_len);
    memset(value, 'v', value_len);
    const uint8_t key[] = "bench-c";
    QuorvelinNativeResult* set =
        quorvelin_client_execute_typed(client, QUORVELIN_OPERATION_SET, QUORVELIN_KEY_SPEC_TEXT,
                                       key, sizeof key - 1, value, value_len, 0, 0, 0);
    if (quorvelin_client_result_status(set) != QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME)
        return fail("set", set);
    quorvelin_client_result_free(set);

    size_t total = 0;
    const double wall = now_ns(CLOCK_MONOTONIC), cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    for (long i = 0; i < count; ++i) {
        QuorvelinNativeResult* got =
            quorvelin_client_execute_typed(client, QUORVELIN_OPERATION_GET, QUORVELIN_KEY_SPEC_TEXT,
                                           key, sizeof key - 1, NULL, 0, 0, 0, 0);
        if (quorvelin_client_result_kind(got) != QUORVELIN_RESULT_KIND_VALUE)
            return fail("get", got);
        total += quorvelin_client_result_data_length(got);
        quorvelin_client_result_free(got);
        if (gap_ns > 0) {
            const double until = now_ns(CLOCK_MONOTONIC) + gap_ns;
            while (now_ns(CLOCK_MONOTONIC) < until) {
            }
        }
    }
    const double wall_ns = now_ns(CLOCK_MONOTONIC) - wall;
    const double cpu_ns = now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    if (total != value_len * (size_t)count)
        return 1;
    printf("%.0f %.0f\n", wall_ns / (double)count, cpu_ns / (double)count);
    free(value);
    quorvelin_client_free(client);
    return 0;
}
