/* The floor of the C interface's thread model: a caller thread hands one request at a
 * time to a worker thread that owns a raw OpenSSL client (raw_openssl_client.c) and
 * sleeps until the reply, in the cheapest way plain Linux offers. The worker sleeps in
 * epoll_wait on the socket and an edge-triggered eventfd that is never read back; the
 * caller writes the eventfd only while the worker sleeps, then sleeps on a futex word
 * that the worker wakes only while the caller sleeps. Nothing spins. */
#ifndef QUORVELIN_BENCH_RAW_HANDOFF_H
#define QUORVELIN_BENCH_RAW_HANDOFF_H

#include <stddef.h>

#include "raw_openssl_client.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raw_handoff raw_handoff;

/* Starts the worker (named `thread_name`) around `client`, which it owns from here on,
 * also when this fails (NULL). */
raw_handoff* raw_handoff_start(raw_client* client, const char* thread_name);

/* One round trip through the worker, as raw_client_round_trip. */
size_t raw_handoff_round_trip(raw_handoff* handoff, const unsigned char* request,
                              size_t request_length, raw_frame_length_fn frame_length,
                              unsigned char* response, size_t capacity);

/* Stops and joins the worker and frees the client. */
void raw_handoff_free(raw_handoff* handoff);

#ifdef __cplusplus
}
#endif

#endif
