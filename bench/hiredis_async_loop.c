/* The reference of tls_pipelining_bench.py: COUNT GETs of one 100-byte value through
 * hiredis's asynchronous API over TLS, IN_FLIGHT at a time (each reply's callback sends the
 * next GET), on hiredis's own poll adapter, every answer checked. One thread.
 * Prints "<requests per second> <process CPU ns per request>".
 *
 *   hiredis_async_loop HOST PORT CA_FILE COUNT IN_FLIGHT */
#define _GNU_SOURCE
#include <hiredis/adapters/poll.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <hiredis/hiredis_ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* An enum constant, unlike a const int in C, can size an ordinary array, as `value` in main needs. */
enum { kValueBytes = 100 };
static const char kKey[] = "bench-async";

/* Shared by main and the callbacks, all on one thread, so no locking is needed. During the GETs,
   submitted - done is the number of requests in flight. */
static long count, submitted, done;
static int failed;

static double now_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

static void on_get(redisAsyncContext* context, void* reply_pointer, void* unused) {
    (void)unused;
    const redisReply* reply = reply_pointer;
    /* hiredis passes a null reply when the connection fails or closes, so this test has to come
       before any field is read. */
    if (reply == NULL || reply->type != REDIS_REPLY_STRING || reply->len != kValueBytes) {
        fprintf(stderr, "hiredis_async_loop: unexpected reply: %s\n",
                context->errstr[0] ? context->errstr : "wrong value");
        failed = 1;
    }
    ++done;
    /* One reply starts at most one new GET, which keeps the number in flight constant. With COUNT
       100 and IN_FLIGHT 10, main sends the first 10 and the callbacks the other 90. After a
       failure nothing more is sent. */
    if (submitted < count && !failed) {
        ++submitted;
        redisAsyncCommand(context, on_get, NULL, "GET %s", kKey);
    }
}

static void on_set(redisAsyncContext* context, void* reply_pointer, void* unused) {
    (void)context;
    (void)unused;
    const redisReply* reply = reply_pointer;
    if (reply == NULL || reply->type != REDIS_REPLY_STATUS)
        failed = 1;
    /* Any value but 0 ends main's wait for the SET, whether it succeeded or not; main then sets
       the counter back to 0 for the GETs. */
    done = -1;
}

int main(int argc, char** argv) {
    count = argc == 6 ? atol(argv[4]) : 0;
    const long in_flight = argc == 6 ? atol(argv[5]) : 0;
    if (argc != 6 || count <= 0 || in_flight <= 0) {
        fprintf(stderr, "usage: hiredis_async_loop HOST PORT CA_FILE COUNT IN_FLIGHT\n");
        return 2;
    }
    redisInitOpenSSL();
    redisSSLContextError ssl_error = REDIS_SSL_CTX_NONE;
    redisSSLContext* ssl =
        redisCreateSSLContext(argv[3], NULL, NULL, NULL, "localhost", &ssl_error);
    if (ssl == NULL) {
        fprintf(stderr, "hiredis_async_loop: %s\n", redisSSLContextGetError(ssl_error));
        return 1;
    }
    redisAsyncContext* context = redisAsyncConnect(argv[1], atoi(argv[2]));
    /* The tests run left to right and stop at the first failure: TLS is set up only on a usable
       context, and the poll adapter is attached last. */
    if (context == NULL || context->err || redisInitiateSSLWithContext(&context->c, ssl) ||
        redisPollAttach(context)) {
        fprintf(stderr, "hiredis_async_loop: connect: %s\n",
                context ? context->errstr : "no memory");
        return 1;
    }
    char value[kValueBytes];
    memset(value, 'v', sizeof value);
    /* %b takes a pointer and a size_t, and the cast is needed because a variadic call would
       otherwise pass an int. */
    redisAsyncCommand(context, on_set, NULL, "SET %s %b", kKey, value, (size_t)kValueBytes);
    /* Connecting, the TLS handshake and the SET are all driven by these ticks, so they are
       finished before the clocks start. Each tick waits at most 0.1 s before the conditions are
       checked again. */
    while (done == 0 && !failed && !context->err)
        redisPollTick(context, 0.1);
    done = 0;

    const double wall = now_ns(CLOCK_MONOTONIC), cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    /* Fills the window, or sends all requests if COUNT is smaller. Replies are handled only in the
       ticks below, so no callback changes `submitted` during this loop. */
    for (; submitted < in_flight && submitted < count; ++submitted)
        redisAsyncCommand(context, on_get, NULL, "GET %s", kKey);
    while (done < count && !failed && !context->err)
        redisPollTick(context, 0.1);
    const double wall_ns = now_ns(CLOCK_MONOTONIC) - wall;
    const double cpu_ns = now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    if (failed || context->err) {
        fprintf(stderr, "hiredis_async_loop: %s\n", context->errstr);
        return 1;
    }
    redisAsyncFree(context);
    redisFreeSSLContext(ssl);
    /* 100,000 requests in 2e9 ns come out as 50,000 per second. */
    printf("%.0f %.0f\n", (double)count / wall_ns * 1e9, cpu_ns / (double)count);
    return 0;
}
