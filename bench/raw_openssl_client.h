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

/* Non-blocking use, for a thread that waits on the descriptor itself (raw_handoff.c). */

/* Turns the client non-blocking for good. 1 on success. */
int raw_client_set_nonblocking(raw_client* client);

/* The socket the client sends and receives on. */
int raw_client_fd(const raw_client* client);

/* Milliseconds until OpenSSL wants a turn without I/O (QUIC's timers), -1 for none. */
int raw_client_timeout_ms(raw_client* client);

/* Gives OpenSSL that turn: timers, and datagrams that came outside a request (QUIC). */
void raw_client_handle_events(raw_client* client);

/* One round trip in steps: set the fields, zero the rest, then call raw_client_step
 * whenever the descriptor may have moved. */
typedef struct raw_exchange {
    const unsigned char* request;
    size_t request_length;
    raw_frame_length_fn frame_length;
    unsigned char* response;
    size_t capacity;
    size_t written;
    size_t filled;
    size_t wanted;
} raw_exchange;

/* 1 when the whole response frame is in (its length in `wanted`), 0 while it waits for
 * the socket, -1 on failure. */
int raw_client_step(raw_client* client, raw_exchange* exchange);

void raw_client_free(raw_client* client);

#ifdef __cplusplus
}
#endif

#endif
