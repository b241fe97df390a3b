/* Reference clients for the request-path benchmark: plain blocking OpenSSL, one QUIC
 * stream or one TLS-over-TCP connection, no runtime and no framing beyond what a round
 * trip needs. C on purpose: nothing of ours sits between the caller and OpenSSL. */
#ifndef QUORVELIN_BENCH_RAW_OPENSSL_CLIENT_H
#define QUORVELIN_BENCH_RAW_OPENSSL_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raw_client raw_client;

enum raw_transport { RAW_TLS_OVER_TCP = 0, RAW_QUIC = 1 };

/* The length of the whole frame at the start of `bytes`, 0 while more bytes are needed,
 * (size_t)-1 for bytes that are no frame. */
typedef size_t (*raw_frame_length_fn)(const unsigned char* bytes, size_t length);

/* Connects to the IPv4 loopback `port` and completes the handshake, verifying the
 * server's certificate against `ca_file` for `server_name` and offering the ALPN list in
 * wire form. NULL on failure, with the reason in `error`. */
raw_client* raw_client_connect(enum raw_transport transport, unsigned short port,
                               const char* ca_file, const char* server_name,
                               const unsigned char* alpn, unsigned alpn_length, char* error,
                               size_t error_size);

/* Writes the request and reads exactly one response frame into `response` (of
 * `capacity` bytes). The frame's length, or 0 on failure. */
size_t raw_client_round_trip(raw_client* client, const unsigned char* request,
                             size_t request_length, raw_frame_length_fn frame_length,
                             unsigned char* response, size_t capacity);

void raw_client_free(raw_client* client);

#ifdef __cplusplus
}
#endif

#endif
