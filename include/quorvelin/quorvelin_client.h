/* The C interface of libquorvelin_client.so.
 *
 * Every record the library hands out is allocated by it and released by its own free
 * function, and every export accepts NULL. Byte arguments are (pointer, length) pairs: a
 * length of 0 means empty and the pointer is not read; the library copies what it needs
 * and keeps no caller pointer. */
#ifndef QUORVELIN_CLIENT_H
#define QUORVELIN_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUORVELIN_EXPORT __attribute__((visibility("default")))
#else
#define QUORVELIN_EXPORT
#endif

/* No exception ever leaves an export. */
#ifdef __cplusplus
#define QUORVELIN_NOEXCEPT noexcept
#else
#define QUORVELIN_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What a result record reports; both interfaces use these numbers (10 is unassigned). */
typedef enum QuorvelinResultKind {
    QUORVELIN_RESULT_KIND_ERROR = 0,
    QUORVELIN_RESULT_KIND_DONE = 1,
    QUORVELIN_RESULT_KIND_VALUE = 2,
    QUORVELIN_RESULT_KIND_NOT_FOUND = 3,
    QUORVELIN_RESULT_KIND_CREATED = 4,
    QUORVELIN_RESULT_KIND_REPLACED = 5,
    QUORVELIN_RESULT_KIND_DELETED = 6,
    QUORVELIN_RESULT_KIND_DELETE_NOT_FOUND = 7,
    QUORVELIN_RESULT_KIND_CONNECTED = 8,
    QUORVELIN_RESULT_KIND_NOT_STORED = 9,
    QUORVELIN_RESULT_KIND_CANCELED = 11,
    QUORVELIN_RESULT_KIND_OUTCOME_UNKNOWN = 12,
    QUORVELIN_RESULT_KIND_RESOURCE_EXHAUSTED = 13
} QuorvelinResultKind;

/* Scripting-host interface: one client per connect, run to completion on the caller's
 * thread. Keys are canonical CBOR keys; values are CBOR structured values. */

/* A scripting-host client: its lock, its own runtime and its QUIC connection. */
typedef struct QuorvelinPythonClient QuorvelinPythonClient;

/* A scripting-host result record: a kind, a byte buffer and, after a connect, the client. */
typedef struct QuorvelinPythonResult QuorvelinPythonResult;

/* Connects to a numeric socket address ("127.0.0.1:4433", "[::1]:4433"); kind Connected
 * with the client, or a failure whose data is its text. Never NULL. */
QUORVELIN_EXPORT QuorvelinPythonResult* quorvelin_python_connect(
    const uint8_t* address, size_t address_length) QUORVELIN_NOEXCEPT;

/* Reads one item: kind Value with its CBOR bytes, NotFound, or a failure. Never NULL. */
QUORVELIN_EXPORT QuorvelinPythonResult* quorvelin_python_get(QuorvelinPythonClient* client,
                                                             const uint8_t* key,
                                                             size_t key_length) QUORVELIN_NOEXCEPT;

/* Stores one CBOR value: kind Created, Replaced, NotStored, or a failure. Never NULL. */
QUORVELIN_EXPORT QuorvelinPythonResult* quorvelin_python_set(
    QuorvelinPythonClient* client, const uint8_t* key, size_t key_length, const uint8_t* value,
    size_t value_length) QUORVELIN_NOEXCEPT;

/* Deletes one item: kind Deleted, DeleteNotFound, or a failure. Never NULL. */
QUORVELIN_EXPORT QuorvelinPythonResult* quorvelin_python_delete(
    QuorvelinPythonClient* client, const uint8_t* key, size_t key_length) QUORVELIN_NOEXCEPT;

/* The record's QuorvelinResultKind; 0 for NULL. */
QUORVELIN_EXPORT uint32_t quorvelin_python_result_kind(const QuorvelinPythonResult* result)
    QUORVELIN_NOEXCEPT;

/* The record's bytes, valid until it is freed; NULL for NULL or empty data. */
QUORVELIN_EXPORT const uint8_t* quorvelin_python_result_data(const QuorvelinPythonResult* result)
    QUORVELIN_NOEXCEPT;

/* The number of bytes behind quorvelin_python_result_data; 0 for NULL. */
QUORVELIN_EXPORT size_t quorvelin_python_result_data_length(const QuorvelinPythonResult* result)
    QUORVELIN_NOEXCEPT;

/* Moves the client out of a connect result; NULL when there is none (or it was taken). */
QUORVELIN_EXPORT QuorvelinPythonClient* quorvelin_python_result_take_client(
    QuorvelinPythonResult* result) QUORVELIN_NOEXCEPT;

/* Releases the record and its bytes, not a client still held in it; NULL is ignored. */
QUORVELIN_EXPORT void quorvelin_python_result_free(QuorvelinPythonResult* result)
    QUORVELIN_NOEXCEPT;

/* Releases a client; it must not be in use on another thread. NULL is ignored. */
QUORVELIN_EXPORT void quorvelin_python_client_free(QuorvelinPythonClient* client)
    QUORVELIN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUORVELIN_CLIENT_H */
