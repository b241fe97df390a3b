/* Quickstart, the native C interface (quickstart HOST:PORT CA_FILE): connects over QUIC
 * trusting the CA in CA_FILE, opens a namespace, stores, reads and deletes items. Every call
 * returns a result record: check it, read it, free it with quorvelin_client_result_free. */
#include <quorvelin/quorvelin_client.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* Prints one line for a result and frees it; 1 when its status is not `expected`. */
static int report(const char* step, QuorvelinNativeResult* result, uint32_t expected,
                  double started_ms) {
    uint32_t status = quorvelin_client_result_status(result);
    int length = (int)quorvelin_client_result_data_length(result); /* data: not NUL-ended */
    printf("%-32s status %u kind %2u %7.2f ms  %.*s\n", step, status,
           quorvelin_client_result_kind(result), now_ms() - started_ms, length > 60 ? 60 : length,
           length ? (const char*)quorvelin_client_result_data(result) : "");
    quorvelin_client_result_free(result);
    return status != expected;
}

/* A typed call: the key is plain text (or an integer as decimal text), which the library
 * turns into its canonical form. set_flags: bits 0-1 condition (1 if absent, 2 if present),
 * bits 2-3 expiration (2 explicit TTL), 0 for defaults and for every call but SET. */
static QuorvelinNativeResult* typed(QuorvelinNativeClient* client, uint32_t operation,
                                    uint32_t key_spec, const char* key, const char* value,
                                    uint8_t set_flags, uint64_t ttl_ms) {
    return quorvelin_client_execute_typed_with_options(
        client, operation, key_spec, (const uint8_t*)key, strlen(key), (const uint8_t*)value,
        value ? strlen(value) : 0, set_flags, ttl_ms);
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

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: quickstart HOST:PORT CA_FILE\n");
        return 2;
    }
    size_t ca_length = 0;
    uint8_t* ca = read_file(argv[2], &ca_length);
    if (!ca) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }

    /* Connect over QUIC (selector 0) trusting only our CA. No client root key: values are
     * stored unprotected. 5 s to connect, 5 s per request. */
    QuorvelinNativeConnectOptions options = {0};
    options.address = (const uint8_t*)argv[1];
    options.address_len = strlen(argv[1]);
    options.server_name = (const uint8_t*)"localhost";
    options.server_name_len = strlen("localhost");
    options.certificate = ca;
    options.certificate_len = ca_length;
    options.connect_timeout_ms = 5000;
    options.request_timeout_ms = 5000;
    double t = now_ms();
    QuorvelinNativeResult* connected = quorvelin_client_connect_with_options(&options);
    free(ca); /* calls copy their inputs */
    QuorvelinNativeClient* client = quorvelin_client_result_take_client(connected);
    if (report("connect (QUIC)", connected, QUORVELIN_RESULT_STATUS_OK, t))
        return 1;

    /* Open (create if missing) a namespace whose policy (flags 0x14) lets items set their own
     * TTL and eviction; item calls then work in it. The data is its descriptor: Ok when it
     * existed, MutationOutcome (kind Created) when made. */
    t = now_ms();
    QuorvelinNativeResult* opened =
        quorvelin_client_namespace_open(client, (const uint8_t*)"quickstart", 10, 1, 0x14, 0);
    QuorvelinNativeNamespaceDescriptor ns;
    if (quorvelin_client_namespace_descriptor_decode(quorvelin_client_result_data(opened),
                                                     quorvelin_client_result_data_length(opened),
                                                     &ns) == 0)
        printf("namespace \"quickstart\" is ID %llu at revision %llu\n",
               (unsigned long long)ns.namespace_id, (unsigned long long)ns.revision);
    uint32_t open_status = quorvelin_client_result_status(opened);
    int failures = report("namespace open", opened, open_status == 2 ? 2 : 0, t);

    const uint32_t text = QUORVELIN_KEY_SPEC_TEXT, integer = QUORVELIN_KEY_SPEC_INTEGER;
    const uint32_t set = QUORVELIN_OPERATION_SET, get = QUORVELIN_OPERATION_GET;
    const char* json = "{\"greeting\":\"hello\",\"count\":3}";
    const uint8_t if_absent_with_ttl = 0x01 | 0x08;
    struct {
        const char* label;
        uint32_t operation, key_spec;
        const char *key, *value;
        uint8_t set_flags;
        uint64_t ttl_ms;
        uint32_t expected_status;
    } steps[] = {
        {"set JSON value", QUORVELIN_OPERATION_SET_JSON, text, "greeting", json, 0, 0, 2},
        {"get JSON value", QUORVELIN_OPERATION_GET_JSON, text, "greeting", NULL, 0, 0, 0},
        {"set if absent, TTL 60 s", set, text, "session", "token-1", if_absent_with_ttl, 60000, 2},
        {"set if absent again", set, text, "session", "token-2", if_absent_with_ttl, 60000, 2},
        {"delete", QUORVELIN_OPERATION_DELETE, text, "session", NULL, 0, 0, 2},
        {"set integer key 42", set, integer, "42", "the answer", 0, 0, 2},
        {"get integer key 42", get, integer, "42", NULL, 0, 0, 0},
        {"stats report (JSON)", QUORVELIN_OPERATION_EXPERIMENTAL_STATS, text, "", NULL, 0, 0, 0},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        t = now_ms();
        failures += report(steps[i].label,
                           typed(client, steps[i].operation, steps[i].key_spec, steps[i].key,
                                 steps[i].value, steps[i].set_flags, steps[i].ttl_ms),
                           steps[i].expected_status, t);
    }

    /* 64 GETs in flight: submit all, then wait for each; absent items are NotFound. */
    enum { BATCH = 64 };
    QuorvelinNativeRequest* requests[BATCH];
    char key[16];
    t = now_ms();
    for (int i = 0; i < BATCH; ++i) {
        snprintf(key, sizeof key, "%d", i % 2 ? 42 : 1000 + i);
        requests[i] = quorvelin_client_execute_async(client, get, integer, (const uint8_t*)key,
                                                     strlen(key), NULL, 0, 0, 0, 0);
    }
    int found = 0, absent = 0;
    for (int i = 0; i < BATCH; ++i) {
        QuorvelinNativeResult* result = quorvelin_client_request_wait(requests[i], 5000);
        found += quorvelin_client_result_status(result) == QUORVELIN_RESULT_STATUS_OK;
        absent += quorvelin_client_result_status(result) == QUORVELIN_RESULT_STATUS_NOT_FOUND;
        quorvelin_client_result_free(result);
        quorvelin_client_request_free(requests[i]);
    }
    printf("%-32s %d found, %d absent in %.2f ms\n", "64 asynchronous GETs", found, absent,
           now_ms() - t);
    failures += found != BATCH / 2 || absent != BATCH / 2;

    /* Lets a running call finish, stops the worker and releases everything. */
    quorvelin_client_free(client);
    printf("quickstart: %s\n", failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
