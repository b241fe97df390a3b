/* See raw_openssl_client.h. */
#include "raw_openssl_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

/* Opens a TLS 1.3 connection over TCP or QUIC to a loopback port and exchanges single request and
   response frames on it. raw_client_connect builds the context, the connection and the stream in
   that order, and hands a half-built client to raw_client_free when a step fails. After that,
   requests run either through the blocking raw_client_round_trip or, once the client is
   non-blocking, through raw_client_step, which keeps its progress in the caller's raw_exchange.
   Reads and writes go through `stream`; where it equals `connection` the transport is TLS, and
   several functions use that comparison to tell the two apart. */
struct raw_client {
    SSL_CTX* context;
    SSL* connection;
    SSL* stream; /* QUIC: the one bidirectional stream; TLS: the connection */
};

/* Reports the oldest error in OpenSSL's per-thread queue and drops the rest, because leftovers
   could mislead a later SSL_get_error on this thread. */
static void fail(char* error, size_t size, const char* what) {
    char detail[256] = "";
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    snprintf(error, size, "%s: %s", what, detail);
    ERR_clear_error();
}

/* OpenSSL's QUIC wants a non-blocking datagram socket even in blocking mode: it
 * waits on the descriptor itself. */
static BIO* quic_socket_bio(unsigned short port, char* error, size_t size) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in peer = {0};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* Connecting a UDP socket sends nothing; it fixes the peer, so the kernel drops datagrams from
       other addresses. */
    if (fd < 0 || connect(fd, (struct sockaddr*)&peer, sizeof peer) != 0 ||
        !BIO_socket_nbio(fd, 1)) {
        if (fd >= 0)
            close(fd);
        snprintf(error, size, "UDP socket failed");
        return NULL;
    }
    /* BIO_CLOSE hands the descriptor to the BIO, so it is closed by hand only when no BIO was
       made. */
    BIO* bio = BIO_new_dgram(fd, BIO_CLOSE);
    if (bio == NULL) {
        close(fd);
        fail(error, size, "BIO_new_dgram");
    }
    return bio;
}

static int tcp_socket(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in peer = {0};
    int on = 1;
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* TCP_NODELAY keeps a small request from being held back until earlier data is acknowledged,
       which would distort the measured times. */
    if (fd < 0 || connect(fd, (struct sockaddr*)&peer, sizeof peer) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

raw_client* raw_client_connect(enum raw_transport transport, unsigned short port,
                               const char* ca_file, const char* server_name,
                               const unsigned char* alpn, unsigned alpn_length, char* error,
                               size_t error_size) {
    /* Zeroed, so that raw_client_free can tell which parts exist at whichever step the setup
       fails. */
    raw_client* client = calloc(1, sizeof *client);
    if (client == NULL) {
        snprintf(error, error_size, "out of memory");
        return NULL;
    }
    client->context =
        SSL_CTX_new(transport == RAW_QUIC ? OSSL_QUIC_client_method() : TLS_client_method());
    /* X25519MLKEM768 is the only group offered, so the handshake fails with a server that does not
       support it. */
    if (client->context == NULL ||
        SSL_CTX_set_min_proto_version(client->context, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set1_groups_list(client->context, "X25519MLKEM768") != 1 ||
        SSL_CTX_load_verify_locations(client->context, ca_file, NULL) != 1) {
        fail(error, error_size, "SSL_CTX setup");
        goto failed;
    }
    /* Without this a client connection carries on after a failed certificate check. */
    SSL_CTX_set_verify(client->context, SSL_VERIFY_PEER, NULL);
    client->connection = SSL_new(client->context);
    /* The first name call sends the server name in the handshake, the second has the certificate
       checked against it. SSL_set_alpn_protos returns 0 on success, unlike its neighbours. */
    if (client->connection == NULL ||
        SSL_set_tlsext_host_name(client->connection, server_name) != 1 ||
        SSL_set1_host(client->connection, server_name) != 1 ||
        SSL_set_alpn_protos(client->connection, alpn, alpn_length) != 0) {
        fail(error, error_size, "SSL setup");
        goto failed;
    }
    if (transport == RAW_QUIC) {
        BIO* bio = quic_socket_bio(port, error, error_size);
        if (bio == NULL)
            goto failed;
        /* One BIO serves both directions, and the connection takes ownership of it. */
        SSL_set_bio(client->connection, bio, bio);
        BIO_ADDR* peer = BIO_ADDR_new();
        const struct in_addr loopback = {htonl(INADDR_LOOPBACK)};
        /* Default streams are switched off before the handshake, so the stream opened explicitly
           below is the one that carries the requests. */
        const int addressed =
            peer != NULL &&
            BIO_ADDR_rawmake(peer, AF_INET, &loopback, sizeof loopback, htons(port)) &&
            SSL_set1_initial_peer_addr(client->connection, peer) == 1 &&
            SSL_set_default_stream_mode(client->connection, SSL_DEFAULT_STREAM_MODE_NONE) == 1;
        BIO_ADDR_free(peer);
        if (!addressed) {
            fail(error, error_size, "QUIC peer address");
            goto failed;
        }
    } else {
        const int fd = tcp_socket(port);
        if (fd < 0 || SSL_set_fd(client->connection, fd) != 1) {
            snprintf(error, error_size, "TCP connect failed");
            goto failed;
        }
    }
    /* Still blocking here, so one call runs the whole handshake, certificate check included. */
    if (SSL_connect(client->connection) != 1) {
        fail(error, error_size, "handshake");
        goto failed;
    }
    if (transport == RAW_QUIC) {
        client->stream = SSL_new_stream(client->connection, 0);
        if (client->stream == NULL) {
            fail(error, error_size, "SSL_new_stream");
            goto failed;
        }
    } else {
        client->stream = client->connection;
    }
    return client;

failed:
    raw_client_free(client);
    return NULL;
}

size_t raw_client_round_trip(raw_client* client, const unsigned char* request,
                             size_t request_length, raw_frame_length_fn frame_length,
                             unsigned char* response, size_t capacity) {
    size_t written = 0;
    if (SSL_write_ex(client->stream, request, request_length, &written) != 1 ||
        written != request_length) {
        return 0;
    }
    size_t filled = 0;
    size_t wanted = 0;
    /* `wanted` stays 0 until the length is known. If the first read brings 10 bytes and
       frame_length returns 0, the loop reads on; if the next brings 50 and it returns 120,
       `filled` is 60 and reading continues to 120 without asking again. Reads may go past the
       frame, and such bytes are not carried into the next call. */
    while (wanted == 0 || filled < wanted) {
        size_t read = 0;
        /* A full buffer is reached here only while the length is still unknown, since a frame
           longer than `capacity` is refused as soon as its length is. */
        if (filled == capacity ||
            SSL_read_ex(client->stream, response + filled, capacity - filled, &read) != 1) {
            return 0;
        }
        filled += read;
        if (wanted == 0) {
            wanted = frame_length(response, filled);
            if (wanted == (size_t)-1 || wanted > capacity)
                return 0;
        }
    }
    return wanted;
}

int raw_client_set_nonblocking(raw_client* client) {
    /* QUIC takes its blocking mode from the SSL objects, as its socket is non-blocking from the
       start; TLS simply follows the socket's own flag. */
    if (client->stream != client->connection) {
        return SSL_set_blocking_mode(client->connection, 0) == 1 &&
               SSL_set_blocking_mode(client->stream, 0) == 1;
    }
    const int fd = SSL_get_fd(client->connection);
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int raw_client_fd(const raw_client* client) {
    return SSL_get_fd(client->connection);
}

/* The result suits epoll_wait: -1 waits without limit, and 0 means a timer is already due. 1 s and
   250100 us give 1000 + 251099 / 1000 = 1251 ms. */
int raw_client_timeout_ms(raw_client* client) {
    struct timeval wait = {0, 0};
    int infinite = 1;
    if (client->stream == client->connection ||
        SSL_get_event_timeout(client->connection, &wait, &infinite) != 1 || infinite)
        return -1;
    /* Rounded up: a wake before the deadline would find nothing due and sleep again. */
    return (int)(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
}

void raw_client_handle_events(raw_client* client) {
    if (client->stream != client->connection)
        SSL_handle_events(client->connection);
}

/* 0 when the call only has to wait for the socket, -1 on failure. */
static int waits(raw_client* client, int returned) {
    /* Has to follow the failed call directly on the same thread, as the verdict also depends on
       that thread's error queue. */
    const int reason = SSL_get_error(client->stream, returned);
    /* A read can want to write and a write can want to read, so both reasons count as waiting.
       Anything else, an orderly close by the peer included, is a failure. */
    return reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

/* Resumes where the last call stopped, so `request` and `response` must stay valid and in place
   until the result is not 0. It returns 0 only once OpenSSL wants the socket, which an
   edge-triggered wait relies on. */
int raw_client_step(raw_client* client, raw_exchange* exchange) {
    while (exchange->written < exchange->request_length) {
        size_t written = 0;
        /* After a wait `written` is unchanged, so the retry passes the same pointer and length, as
           OpenSSL demands of a repeated write. */
        const int returned = SSL_write_ex(client->stream, exchange->request + exchange->written,
                                          exchange->request_length - exchange->written, &written);
        if (returned != 1)
            return waits(client, returned);
        exchange->written += written;
    }
    while (exchange->wanted == 0 || exchange->filled < exchange->wanted) {
        size_t read = 0;
        if (exchange->filled == exchange->capacity)
            return -1;
        const int returned = SSL_read_ex(client->stream, exchange->response + exchange->filled,
                                         exchange->capacity - exchange->filled, &read);
        if (returned != 1)
            return waits(client, returned);
        exchange->filled += read;
        if (exchange->wanted == 0) {
            exchange->wanted = exchange->frame_length(exchange->response, exchange->filled);
            if (exchange->wanted == (size_t)-1 || exchange->wanted > exchange->capacity)
                return -1;
        }
    }
    return 1;
}

void raw_client_free(raw_client* client) {
    if (client == NULL)
        return;
    /* For TLS `stream` is the connection itself and must not be freed twice; a QUIC stream goes
       before its connection. */
    if (client->stream != NULL && client->stream != client->connection)
        SSL_free(client->stream);
    if (client->connection != NULL) {
        /* The result is ignored, and errors it leaves, such as after an unfinished handshake, are
           cleared below. */
        SSL_shutdown(client->connection);
        SSL_free(client->connection);
    }
    SSL_CTX_free(client->context);
    ERR_clear_error();
    free(client);
}
