/* The C sides of the Python benchmarks connect as the package does: the CA from a file,
 * the server name "localhost", 10 s timeouts. */
#ifndef QUORVELIN_BENCH_C_BENCH_CONNECT_H
#define QUORVELIN_BENCH_C_BENCH_CONNECT_H

#include <quorvelin/quorvelin_client.h>

#include <stdio.h>
#include <string.h>

/* The connected client, or NULL after saying why on stderr. */
static QuorvelinNativeClient* bench_connect(const char* address, const char* ca_path,
                                            uint32_t transport) {
    static unsigned char ca[65536];
    FILE* file = fopen(ca_path, "rb");
    if (!file) {
        perror(ca_path);
        return NULL;
    }
    const size_t ca_len = fread(ca, 1, sizeof ca, file);
    fclose(file);
    QuorvelinNativeConnectOptions options = {0};
    options.address = (const uint8_t*)address;
    options.address_len = strlen(address);
    options.server_name = (const uint8_t*)"localhost";
    options.server_name_len = 9;
    options.certificate = ca;
    options.certificate_len = ca_len;
    options.connect_timeout_ms = 10000;
    options.request_timeout_ms = 10000;
    QuorvelinNativeResult* connected = quorvelin_client_connect_transport(&options, transport);
    QuorvelinNativeClient* client = quorvelin_client_result_take_client(connected);
    if (!client)
        fprintf(stderr, "connect: %.*s\n", (int)quorvelin_client_result_data_length(connected),
                (const char*)quorvelin_client_result_data(connected));
    quorvelin_client_result_free(connected);
    return client;
}

#endif
