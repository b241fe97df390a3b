/* An event loop over the C interface (event_loop HOST:PORT CA_FILE): one thread, one epoll
 * set, 1,000 requests kept in flight. Each of 1,000 keys is SET and then read back with a GET
 * three times over, every answer checked; no thread waits on a request and nothing polls.
 *
 * The client's completion descriptor becomes readable when a watched request settles; the
 * loop then takes the settled requests, reads each result (already there: a wait of 0 ms
 * does not wait), frees the handle and submits the key's next request. */
#include <quorvelin/quorvelin_client.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

enum { KEYS = 1000, ROUNDS = 3, BATCH = 256 };

/* Where each key stands: the round it is in, and whether its SET has been answered. */
struct slot {
    int round;
    int read_back;
};

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static uint8_t* read_file(const char* path, size_t* length) {
    FILE* file = fopen(path, "rb");
    if (!file)
        return NULL;
    uint8_t* bytes = malloc(1 << 20);
    *length = bytes ? fread(bytes, 1, 1 << 20, file) : 0;
    fclose(file);
    return bytes;
}

static int key_of(char* out, size_t size, size_t index) {
    return snprintf(out, size, "event-loop-%zu", index);
}

static int value_of(char* out, size_t size, size_t index, int round) {
    return snprintf(out, size, "value %zu of round %d", index, round);
}

/* Submits the key's next request (its SET, or the GET that reads it back) and asks for it
 * on the descriptor, tagged with the key's index. 0 when it could not be watched. */
static int submit(QuorvelinNativeClient* client, size_t index, const struct slot* slot) {
    char key[32], value[64];
    int key_length = key_of(key, sizeof key, index);
    int value_length = slot->read_back ? 0 : value_of(value, sizeof value, index, slot->round);
    QuorvelinNativeRequest* request = quorvelin_client_execute_with_options_async(
        client, slot->read_back ? QUORVELIN_OPERATION_GET : QUORVELIN_OPERATION_SET,
        QUORVELIN_KEY_SPEC_TEXT, (const uint8_t*)key, (size_t)key_length, (const uint8_t*)value,
        (size_t)value_length, 0, 0);
    /* A request refused at submission is Ready already: it is reported at once. */
    return quorvelin_client_request_watch(request, index) == QUORVELIN_WATCH_ACCEPTED;
}

/* Checks a settled request's answer against what the key's slot expects; 1 when it fits. */
static int check(QuorvelinNativeResult* result, size_t index, const struct slot* slot) {
    uint32_t status = quorvelin_client_result_status(result);
    uint32_t kind = quorvelin_client_result_kind(result);
    size_t length = quorvelin_client_result_data_length(result);
    const uint8_t* data = quorvelin_client_result_data(result);
    if (!slot->read_back) {
        /* A key's first SET creates it, unless an earlier run left it there. */
        if (status == QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME &&
            (kind == QUORVELIN_RESULT_KIND_CREATED || kind == QUORVELIN_RESULT_KIND_REPLACED))
            return 1;
    } else if (status == QUORVELIN_RESULT_STATUS_OK && kind == QUORVELIN_RESULT_KIND_VALUE) {
        char expected[64];
        int expected_length = value_of(expected, sizeof expected, index, slot->round);
        if (length == (size_t)expected_length && memcmp(data, expected, length) == 0)
            return 1;
    }
    fprintf(stderr, "key %zu, round %d, %s: status %u kind %u category %u: %.*s\n", index,
            slot->round, slot->read_back ? "GET" : "SET", status, kind,
            quorvelin_client_result_error_category(result), (int)length,
            data ? (const char*)data : "");
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: event_loop HOST:PORT CA_FILE\n");
        return 2;
    }
    size_t ca_length = 0;
    uint8_t* ca = read_file(argv[2], &ca_length);
    if (!ca) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    QuorvelinNativeConnectOptions options = {0};
    options.address = (const uint8_t*)argv[1];
    options.address_len = strlen(argv[1]);
    options.server_name = (const uint8_t*)"localhost";
    options.server_name_len = strlen("localhost");
    options.certificate = ca;
    options.certificate_len = ca_length;
    options.connect_timeout_ms = 5000;
    options.request_timeout_ms = 10000;
    QuorvelinNativeResult* connected = quorvelin_client_connect_with_options(&options);
    free(ca);
    QuorvelinNativeClient* client = quorvelin_client_result_take_client(connected);
    quorvelin_client_result_free(connected);
    if (!client) {
        fprintf(stderr, "connect failed\n");
        return 1;
    }

    /* The descriptor belongs to the client: never read, write or close it. It is
     * level-triggered: readable exactly while settled requests wait to be taken. */
    int completions = quorvelin_client_completion_fd(client);
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event interest = {.events = EPOLLIN, .data = {.fd = completions}};
    if (completions < 0 || epoll < 0 ||
        epoll_ctl(epoll, EPOLL_CTL_ADD, completions, &interest) != 0) {
        perror("completion descriptor");
        quorvelin_client_free(client);
        return 1;
    }

    static struct slot slots[KEYS];
    size_t in_flight = 0, answered = 0, wakes = 0;
    int failed = 0;
    double started = now_ms();
    for (size_t i = 0; i < KEYS; ++i) {
        if (!submit(client, i, &slots[i]))
            failed = 1;
        ++in_flight;
    }
    printf("%d keys, %zu requests in flight, %d rounds of SET then GET each\n", KEYS, in_flight,
           ROUNDS);

    while (in_flight > 0 && !failed) {
        struct epoll_event ready;
        int woken = epoll_wait(epoll, &ready, 1, 30000);
        if (woken <= 0) {
            fprintf(stderr, "nothing settled within 30 s\n");
            failed = 1;
            break;
        }
        ++wakes;
        QuorvelinNativeCompletion batch[BATCH];
        size_t taken;
        while ((taken = quorvelin_client_completions_take(client, batch, BATCH)) > 0) {
            for (size_t n = 0; n < taken; ++n) {
                size_t index = batch[n].tag; /* the key's index, as submitted */
                struct slot* slot = &slots[index];
                QuorvelinNativeResult* result = quorvelin_client_request_wait(batch[n].request, 0);
                failed |= !check(result, index, slot);
                quorvelin_client_result_free(result);
                quorvelin_client_request_free(batch[n].request);
                --in_flight;
                ++answered;
                /* SET, then GET, then the next round's SET. */
                slot->round += slot->read_back;
                slot->read_back = !slot->read_back;
                if (slot->round < ROUNDS && !failed) {
                    if (!submit(client, index, slot))
                        failed = 1;
                    ++in_flight;
                }
            }
        }
    }
    double elapsed = now_ms() - started;
    printf(
        "%zu answers checked in %.1f ms (%.0f requests/s), %zu wakes of the loop "
        "(%.1f answers each)\n",
        answered, elapsed, answered / (elapsed / 1e3), wakes,
        wakes ? (double)answered / (double)wakes : 0.0);

    close(epoll);
    /* Frees the client; requests still pending (only after a failure) settle first. */
    quorvelin_client_free(client);
    if (failed || answered != (size_t)KEYS * ROUNDS * 2) {
        printf("event loop: FAILED\n");
        return 1;
    }
    printf("event loop: every answer as expected\n");
    return 0;
}
