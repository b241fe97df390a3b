/* The C interface of libquorvelin_client.so.
 *
 * Every record the library hands out is allocated by it and released by its own free
 * function, and every export accepts NULL. Byte arguments are (pointer, length) pairs: a
 * length of 0 means empty and the pointer is not read; the library copies what it needs
 * and keeps no caller pointer.
 *
 * Fork: a client and its request handles belong to the process that made them. In a child
 * forked after that, every call on them answers at once without touching the connection:
 * status Failed, category Closed, with the text "client was created in another process
 * (pid N); a forked child must connect its own client" (N: the parent's process ID; the
 * scripting host answers kind Error with the same text). A request handle's poll and cancel
 * read Ready there, quorvelin_client_connection_state reads Closed, and the completion calls
 * refuse (descriptor -1 with errno EPERM, watch QUORVELIN_WATCH_OTHER_PROCESS, take 0); the
 * handle an asynchronous call of the child's on the client gets, Ready with that failure, is
 * watched as the parent's too. The child never touches the parent's completion list or its
 * descriptor.
 * Freeing them in the child (quorvelin_client_free, quorvelin_client_request_free,
 * quorvelin_python_client_free, or a connect result that still holds its client) returns at
 * once and releases nothing: the worker it would stop is not in the child, the connection is
 * the parent's (no close_notify or CONNECTION_CLOSE is sent on it), and a lock of it may be
 * held for good by a thread the child does not have. The child's copy stays until it exits
 * or executes another program (the library's descriptors are close-on-exec). The parent's
 * client is not affected. A child connects its own clients. */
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

/* Native C interface: a client owns one worker thread that runs every operation; every
 * call answers with a result record (never NULL) read through the accessors below and
 * released with quorvelin_client_result_free. */

/* The version of this interface, returned by quorvelin_client_abi_version. */
#define QUORVELIN_NATIVE_ABI_VERSION 1u
/* The version a QuorvelinKeyringOptions record must carry. */
#define QUORVELIN_KEYRING_OPTIONS_VERSION 1u

/* The status of a result record. */
typedef enum QuorvelinResultStatus {
    QUORVELIN_RESULT_STATUS_OK = 0,
    QUORVELIN_RESULT_STATUS_NOT_FOUND = 1,
    QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME = 2,
    QUORVELIN_RESULT_STATUS_FAILED = 3,
    QUORVELIN_RESULT_STATUS_CANCELED = 4,
    QUORVELIN_RESULT_STATUS_OUTCOME_UNKNOWN = 5,
    QUORVELIN_RESULT_STATUS_REJECTED = 6
} QuorvelinResultStatus;

/* Why a record failed; NONE unless its status is Failed, Rejected, Canceled or
 * OutcomeUnknown. With OutcomeUnknown: Timeout when a deadline cut a sent mutation (since
 * 1.4; before, AmbiguousOutcome as for every other cause). */
typedef enum QuorvelinErrorCategory {
    QUORVELIN_ERROR_CATEGORY_NONE = 0,
    QUORVELIN_ERROR_CATEGORY_INVALID_ARGUMENT = 1,
    QUORVELIN_ERROR_CATEGORY_CONFIGURATION = 2,
    QUORVELIN_ERROR_CATEGORY_TIMEOUT = 3,
    QUORVELIN_ERROR_CATEGORY_CONNECTION = 4,
    QUORVELIN_ERROR_CATEGORY_SERVER = 5,
    QUORVELIN_ERROR_CATEGORY_PROTOCOL = 6,
    QUORVELIN_ERROR_CATEGORY_VALUE = 7,
    QUORVELIN_ERROR_CATEGORY_KEY = 8,
    QUORVELIN_ERROR_CATEGORY_CANCELED = 9,
    QUORVELIN_ERROR_CATEGORY_AMBIGUOUS_OUTCOME = 10,
    QUORVELIN_ERROR_CATEGORY_RESOURCE_LIMIT = 11,
    QUORVELIN_ERROR_CATEGORY_CLOSED = 12,
    QUORVELIN_ERROR_CATEGORY_INTERNAL = 13
} QuorvelinErrorCategory;

/* A client's connection as its worker last saw it; 4 answers a NULL client. */
typedef enum QuorvelinConnectionState {
    QUORVELIN_CONNECTION_STATE_CONNECTED = 0,
    QUORVELIN_CONNECTION_STATE_RECONNECTING = 1,
    QUORVELIN_CONNECTION_STATE_FAILED = 2,
    QUORVELIN_CONNECTION_STATE_CLOSED = 3,
    QUORVELIN_CONNECTION_STATE_INVALID = 4
} QuorvelinConnectionState;

/* The state of an asynchronous request handle. */
typedef enum QuorvelinRequestState {
    QUORVELIN_REQUEST_STATE_PENDING = 0,
    QUORVELIN_REQUEST_STATE_READY = 1,
    QUORVELIN_REQUEST_STATE_CANCELED = 2,
    QUORVELIN_REQUEST_STATE_CONSUMED = 3,
    QUORVELIN_REQUEST_STATE_INVALID = 4
} QuorvelinRequestState;

/* Operation codes of the execute calls. */
#define QUORVELIN_OPERATION_PING 1u
#define QUORVELIN_OPERATION_GET 2u
#define QUORVELIN_OPERATION_SET 3u
#define QUORVELIN_OPERATION_DELETE 4u
#define QUORVELIN_OPERATION_EXPERIMENTAL_STATS 5u
#define QUORVELIN_OPERATION_EXPERIMENTAL_SYNC 6u
#define QUORVELIN_OPERATION_NAMESPACE_OPEN 7u
#define QUORVELIN_OPERATION_NAMESPACE_UPDATE_POLICY 8u
#define QUORVELIN_OPERATION_NAMESPACE_DELETE 9u
#define QUORVELIN_OPERATION_GET_JSON 16u
#define QUORVELIN_OPERATION_SET_JSON 17u
#define QUORVELIN_OPERATION_GET_STRUCTURED 18u
#define QUORVELIN_OPERATION_SET_STRUCTURED 19u
#define QUORVELIN_OPERATION_GET_V0 20u
#define QUORVELIN_OPERATION_SET_V0 21u
#define QUORVELIN_OPERATION_RECONNECT 0xFFFFFF01u

/* Transport selectors of the _transport connects: bit 0 picks TLS over TCP (else QUIC).
 * Every selector verifies the server's certificate: its chain, its validity period and the
 * server name. They differ in the roots they trust:
 * - 0 and 1 (and the connects without a selector): the `certificate` roots when given,
 *   else the system's;
 * - 2 and 3: always the system's; `certificate` is not read.
 * The system's roots are read at connect: the files that SSL_CERT_FILE and SSL_CERT_DIR
 * (':'-separated directories) name when either is set, else OpenSSL's default store. With
 * 0 and 1 every file in those directories is read; with 2 and 3 a directory must be hashed
 * (`openssl rehash`). */
#define QUORVELIN_TRANSPORT_QUIC 0u
#define QUORVELIN_TRANSPORT_TLS_OVER_TCP 1u
#define QUORVELIN_TRANSPORT_QUIC_SYSTEM_TRUST 2u
#define QUORVELIN_TRANSPORT_TLS_OVER_TCP_SYSTEM_TRUST 3u
/* (since 1.5) Added to a TLS-over-TCP selector (1 or 3: 5 or 7): the connection carries
 * many requests at once, each written without waiting for the responses before it, and
 * reads the responses in the order the requests went out (a response whose request ID is
 * not the next one fails that request as any mismatch does). For servers that answer a
 * connection's requests in the order they came; the test server does. Without it, one
 * request at a time. Asynchronous requests then run side by side; a connection lost with
 * requests in flight answers each as its own failure would (a mutation that may have left:
 * OutcomeUnknown). With a QUIC selector it is refused: QUIC carries many requests already.
 * A library before 1.5 refuses it as an unsupported selector. */
#define QUORVELIN_TRANSPORT_PIPELINED 4u
/* The names of 2 and 3 before 1.1; they never turned the check off. */
#define QUORVELIN_TRANSPORT_QUIC_UNVERIFIED QUORVELIN_TRANSPORT_QUIC_SYSTEM_TRUST
#define QUORVELIN_TRANSPORT_TLS_OVER_TCP_UNVERIFIED QUORVELIN_TRANSPORT_TLS_OVER_TCP_SYSTEM_TRUST

/* key_spec values of the typed calls: how the key bytes are read. */
#define QUORVELIN_KEY_SPEC_TEXT 0u
#define QUORVELIN_KEY_SPEC_BYTES 1u
#define QUORVELIN_KEY_SPEC_INTEGER 2u

/* A native result record: status, kind, error category, a byte buffer and, after a
 * connect, the client. */
typedef struct QuorvelinNativeResult QuorvelinNativeResult;
/* A native client: its worker thread and job queue. */
typedef struct QuorvelinNativeClient QuorvelinNativeClient;
/* The handle of an asynchronous request. */
typedef struct QuorvelinNativeRequest QuorvelinNativeRequest;

/* Connect settings. Byte fields are (pointer, length); length 0 means absent. */
typedef struct QuorvelinNativeConnectOptions {
    const uint8_t* address; /* "host:port", "[v6]:port"; UTF-8 */
    size_t address_len;
    const uint8_t* server_name; /* empty: the name the address gives */
    size_t server_name_len;
    const uint8_t* certificate; /* trusted roots, DER or PEM; empty: the system's (selectors
                                 * 2 and 3 do not read it) */
    size_t certificate_len;
    const uint8_t* client_certificate_chain; /* with client_private_key, or neither */
    size_t client_certificate_chain_len;
    const uint8_t* client_private_key;
    size_t client_private_key_len;
    const uint8_t* data_protection_key; /* the 32-byte client root key; empty: none */
    size_t data_protection_key_len;
    uint8_t compression_enabled; /* non-zero: Zstandard under the next three fields */
    uint32_t compression_level;  /* 0 reads as 1 */
    uint64_t compression_min_bytes;
    uint64_t compression_min_savings;
    uint32_t encryption_profile; /* with a key: 0 and 1 Robust, 2 Compact */
    uint64_t connect_timeout_ms; /* non-zero */
    uint64_t request_timeout_ms; /* non-zero */
    uint64_t retry_max_attempts; /* 0 means 2 */
    uint64_t max_in_flight;      /* 0 means 256 */
} QuorvelinNativeConnectOptions;

/* One value key of a keyring. */
typedef struct QuorvelinNativeValueKey {
    uint64_t key_id; /* non-zero */
    const uint8_t* key;
    size_t key_len; /* 32 */
} QuorvelinNativeValueKey;

/* Connect settings with separate item-ID and value keys. */
typedef struct QuorvelinKeyringOptions {
    uint32_t version;                                  /* QUORVELIN_KEYRING_OPTIONS_VERSION */
    const QuorvelinNativeConnectOptions* base_options; /* without data_protection_key */
    const uint8_t* item_id_root_key;                   /* 32 bytes; empty: the all-zero root */
    size_t item_id_root_key_len;
    const QuorvelinNativeValueKey* value_keys;
    size_t value_keys_len;
    uint64_t active_value_key_id; /* the key that seals new values; 0: none */
    uint32_t encryption_profile;  /* 0 Unprotected, 1 Robust, 2 Compact */
} QuorvelinKeyringOptions;

/* One field of a structured call: the canonical key, then for SET the CBOR value. */
typedef struct QuorvelinStructuredField {
    const uint8_t* data;
    size_t len;
    uint8_t present; /* zero: the field is absent */
} QuorvelinStructuredField;

/* A decoded namespace descriptor. */
typedef struct QuorvelinNativeNamespaceDescriptor {
    uint64_t namespace_id;
    uint64_t revision;
    uint64_t default_ttl_milliseconds; /* with fixed TTL, else 0 */
    uint32_t default_expiration;       /* 0 no expiry, 1 fixed TTL */
    uint32_t expiration_override;      /* 1 allowed */
    uint32_t default_eviction;         /* 1 eviction protected */
    uint32_t eviction_override;        /* 1 allowed */
} QuorvelinNativeNamespaceDescriptor;

#if defined(__cplusplus)
#define QUORVELIN_STATIC_ASSERT static_assert
#else
#define QUORVELIN_STATIC_ASSERT _Static_assert
#endif
/* The layouts are part of the interface. */
QUORVELIN_STATIC_ASSERT(sizeof(QuorvelinNativeConnectOptions) == 160, "connect options layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinNativeConnectOptions, compression_enabled) == 96,
                        "connect options layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinNativeConnectOptions, compression_level) == 100,
                        "connect options layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinNativeConnectOptions, encryption_profile) == 120,
                        "connect options layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinNativeConnectOptions, connect_timeout_ms) == 128,
                        "connect options layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinNativeConnectOptions, max_in_flight) == 152,
                        "connect options layout");
QUORVELIN_STATIC_ASSERT(sizeof(QuorvelinNativeValueKey) == 24, "value key layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinNativeValueKey, key_len) == 16, "value key layout");
QUORVELIN_STATIC_ASSERT(sizeof(QuorvelinKeyringOptions) == 64, "keyring options layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinKeyringOptions, base_options) == 8,
                        "keyring options layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinKeyringOptions, active_value_key_id) == 48,
                        "keyring options layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinKeyringOptions, encryption_profile) == 56,
                        "keyring options layout");
QUORVELIN_STATIC_ASSERT(sizeof(QuorvelinStructuredField) == 24, "structured field layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinStructuredField, present) == 16,
                        "structured field layout");
QUORVELIN_STATIC_ASSERT(sizeof(QuorvelinNativeNamespaceDescriptor) == 40,
                        "namespace descriptor layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinNativeNamespaceDescriptor, default_expiration) == 24,
                        "namespace descriptor layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinNativeNamespaceDescriptor, eviction_override) == 36,
                        "namespace descriptor layout");

/* ---- Connect ---- */

/* QUORVELIN_NATIVE_ABI_VERSION. */
QUORVELIN_EXPORT uint32_t quorvelin_client_abi_version(void) QUORVELIN_NOEXCEPT;

/* Connects over QUIC with the system's or the given trust roots. A success has status Ok,
 * kind Connected and the client (quorvelin_client_result_take_client); every failure is
 * (Failed, Error, InvalidArgument) with its text. Blocks until connected or failed. */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_connect(
    const uint8_t* address, size_t address_len, const uint8_t* server_name, size_t server_name_len,
    const uint8_t* certificate, size_t certificate_len, const uint8_t* data_protection_key,
    size_t data_protection_key_len, uint8_t compression_enabled, uint32_t compression_level,
    uint64_t compression_min_bytes, uint64_t compression_min_savings, uint64_t connect_timeout_ms,
    uint64_t request_timeout_ms) QUORVELIN_NOEXCEPT;

/* As quorvelin_client_connect, with a client identity, a profile, retries and an
 * in-flight limit. Note the order: retry and in-flight come before the two timeouts. */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_connect_ex(
    const uint8_t* address, size_t address_len, const uint8_t* server_name, size_t server_name_len,
    const uint8_t* certificate, size_t certificate_len, const uint8_t* client_certificate_chain,
    size_t client_certificate_chain_len, const uint8_t* client_private_key,
    size_t client_private_key_len, const uint8_t* data_protection_key,
    size_t data_protection_key_len, uint8_t compression_enabled, uint32_t compression_level,
    uint64_t compression_min_bytes, uint64_t compression_min_savings, uint32_t encryption_profile,
    uint64_t retry_max_attempts, uint64_t max_in_flight, uint64_t connect_timeout_ms,
    uint64_t request_timeout_ms) QUORVELIN_NOEXCEPT;

/* Connects over QUIC with the record's settings. */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_connect_with_options(
    const QuorvelinNativeConnectOptions* options) QUORVELIN_NOEXCEPT;

/* Connects with the record's settings over the selected transport (0 to 3). */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_connect_transport(
    const QuorvelinNativeConnectOptions* options, uint32_t transport_selector) QUORVELIN_NOEXCEPT;

/* Connects over QUIC with a keyring. */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_connect_with_keyring_options(
    const QuorvelinKeyringOptions* options) QUORVELIN_NOEXCEPT;

/* Connects with a keyring over the selected transport (0 to 3). */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_connect_with_keyring_options_transport(
    const QuorvelinKeyringOptions* options, uint32_t transport_selector) QUORVELIN_NOEXCEPT;

/* A QuorvelinConnectionState; never blocks. */
QUORVELIN_EXPORT uint32_t quorvelin_client_connection_state(const QuorvelinNativeClient* client)
    QUORVELIN_NOEXCEPT;

/* Stops the client's worker and releases the client; call it once no other thread uses the
 * client. Every operation the worker has started, synchronous or asynchronous, is answered
 * first, at the latest at its deadline (its submission plus the request timeout), where the
 * worker ends it: Failed, Timeout when nothing of it was sent or it changes nothing, else
 * OutcomeUnknown. The free so returns within the latest such deadline plus a margin of 10 ms
 * (later only while the worker is held in a step that does not wait), plus at most 100 ms in
 * which the connection's close (a QUIC CONNECTION_CLOSE) leaves, so that the server does not
 * keep the connection until its own timeout.
 * Jobs still queued are dropped unsent and their callers told ("request completion channel
 * closed"). NULL is ignored. */
QUORVELIN_EXPORT void quorvelin_client_free(QuorvelinNativeClient* client) QUORVELIN_NOEXCEPT;

/* ---- Result records ---- */

/* QuorvelinResultStatus; Failed for NULL. */
QUORVELIN_EXPORT uint32_t quorvelin_client_result_status(const QuorvelinNativeResult* result)
    QUORVELIN_NOEXCEPT;
/* QuorvelinResultKind; Error for NULL. */
QUORVELIN_EXPORT uint32_t quorvelin_client_result_kind(const QuorvelinNativeResult* result)
    QUORVELIN_NOEXCEPT;
/* QuorvelinErrorCategory; Internal for NULL. */
QUORVELIN_EXPORT uint32_t
quorvelin_client_result_error_category(const QuorvelinNativeResult* result) QUORVELIN_NOEXCEPT;
/* The record's bytes (a value, JSON text, an encoded namespace descriptor or a failure's
 * text; not NUL-terminated), valid until it is freed; NULL for NULL or empty data. */
QUORVELIN_EXPORT const uint8_t* quorvelin_client_result_data(const QuorvelinNativeResult* result)
    QUORVELIN_NOEXCEPT;
/* The number of bytes behind quorvelin_client_result_data; 0 for NULL. */
QUORVELIN_EXPORT size_t quorvelin_client_result_data_length(const QuorvelinNativeResult* result)
    QUORVELIN_NOEXCEPT;
/* Moves the client out of a connect result; NULL when there is none (or it was taken). */
QUORVELIN_EXPORT QuorvelinNativeClient* quorvelin_client_result_take_client(
    QuorvelinNativeResult* result) QUORVELIN_NOEXCEPT;
/* A new failure record telling that the server's Vesk 0 namespace is not namespace 1. */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_result_incompatible_server(void)
    QUORVELIN_NOEXCEPT;
/* Releases the record; a client still held in it is shut down as quorvelin_client_free
 * does. NULL is ignored. */
QUORVELIN_EXPORT void quorvelin_client_result_free(QuorvelinNativeResult* result)
    QUORVELIN_NOEXCEPT;

/* ---- Reading a record in one call (since 1.3) ----
 * What the five accessors above answer, filled in by one call: for a caller (a language
 * binding) that pays for every call it makes into the library. `data` is the record's own
 * buffer, valid until the record is freed; NULL when the data is empty. */
typedef struct QuorvelinNativeResultFields {
    uint32_t status;         /* QuorvelinResultStatus */
    uint32_t kind;           /* QuorvelinResultKind */
    uint32_t error_category; /* QuorvelinErrorCategory */
    /* (since 1.4; before, an unused gap) A QuorvelinErrorCategory: for status OutcomeUnknown,
     * what left the outcome unknown (Timeout: a deadline cut the exchange; Connection: the
     * connection was lost; Canceled: a cancel; Closed: the client was freed); otherwise
     * error_category itself. */
    uint32_t cause_category;
    const uint8_t* data;
    size_t data_len;
} QuorvelinNativeResultFields;
QUORVELIN_STATIC_ASSERT(sizeof(QuorvelinNativeResultFields) == 32, "result fields layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinNativeResultFields, cause_category) == 12,
                        "result fields layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinNativeResultFields, data) == 16, "result fields layout");

/* Fills `out` (unless NULL) as the accessors answer for `result` (for NULL: Failed, Error,
 * Internal, no data) and returns the status. Never blocks. */
QUORVELIN_EXPORT uint32_t quorvelin_client_result_read(
    const QuorvelinNativeResult* result, QuorvelinNativeResultFields* out) QUORVELIN_NOEXCEPT;
/* quorvelin_client_execute_typed_with_options, then quorvelin_client_result_read of its
 * record into `out`: one call for a request and its answer. The record is returned (never
 * NULL, as with every execute call) and freed by the caller. */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_execute_read(
    QuorvelinNativeClient* client, uint32_t operation, uint32_t key_spec, const uint8_t* key,
    size_t key_len, const uint8_t* value, size_t value_len, uint8_t set_flags, uint64_t ttl_ms,
    QuorvelinNativeResultFields* out) QUORVELIN_NOEXCEPT;

/* ---- Synchronous execute calls ----
 * Each blocks until the worker answers or the client's request timeout passes. `key` is a
 * canonical CBOR key (raw calls: the item ID itself, at most 32 bytes). SET conditions:
 * 0 any, 1 if absent, 2 if present. set_flags: bits 0-1 condition, 2-3 expiration mode
 * (0 inherit, 1 no expiry, 2 explicit TTL), 4-5 eviction mode (0 inherit, 1 evictable,
 * 2 protected), 6-7 zero. */

QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_execute(
    QuorvelinNativeClient* client, uint32_t operation, const uint8_t* key, size_t key_len,
    const uint8_t* value, size_t value_len, uint32_t condition, uint8_t has_ttl,
    uint64_t ttl_ms) QUORVELIN_NOEXCEPT;
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_execute_raw(
    QuorvelinNativeClient* client, uint32_t operation, const uint8_t* key, size_t key_len,
    const uint8_t* value, size_t value_len, uint32_t condition, uint8_t has_ttl,
    uint64_t ttl_ms) QUORVELIN_NOEXCEPT;
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_execute_with_options(
    QuorvelinNativeClient* client, uint32_t operation, const uint8_t* key, size_t key_len,
    const uint8_t* value, size_t value_len, uint8_t set_flags, uint64_t ttl_ms) QUORVELIN_NOEXCEPT;
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_execute_raw_with_options(
    QuorvelinNativeClient* client, uint32_t operation, const uint8_t* key, size_t key_len,
    const uint8_t* value, size_t value_len, uint8_t set_flags, uint64_t ttl_ms) QUORVELIN_NOEXCEPT;
/* The key is read as text, bytes or an integer by key_spec (QUORVELIN_KEY_SPEC_*). */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_execute_typed(
    QuorvelinNativeClient* client, uint32_t operation, uint32_t key_spec, const uint8_t* key,
    size_t key_len, const uint8_t* value, size_t value_len, uint32_t condition, uint8_t has_ttl,
    uint64_t ttl_ms) QUORVELIN_NOEXCEPT;
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_execute_typed_with_options(
    QuorvelinNativeClient* client, uint32_t operation, uint32_t key_spec, const uint8_t* key,
    size_t key_len, const uint8_t* value, size_t value_len, uint8_t set_flags,
    uint64_t ttl_ms) QUORVELIN_NOEXCEPT;
/* Structured GET (one field: the canonical key) or SET (two: the key and a CBOR value). */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_execute_fields(
    QuorvelinNativeClient* client, uint32_t operation, const QuorvelinStructuredField* fields,
    size_t count) QUORVELIN_NOEXCEPT;
/* Structured GET by canonical key. */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_execute_unary(
    QuorvelinNativeClient* client, uint32_t operation, const uint8_t* canonical_key,
    size_t canonical_key_len) QUORVELIN_NOEXCEPT;
/* An item operation on an exact item ID in the given namespace. */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_execute_scoped(
    QuorvelinNativeClient* client, uint32_t operation, uint64_t namespace_id,
    const uint8_t* item_id, size_t item_id_len, const uint8_t* value, size_t value_len,
    uint8_t set_flags, uint64_t ttl_ms) QUORVELIN_NOEXCEPT;

/* ---- Asynchronous requests ----
 * Each returns a handle at once (never NULL); a refused argument gives a handle that is
 * already Ready with the failure. Free every handle with quorvelin_client_request_free. */

QUORVELIN_EXPORT QuorvelinNativeRequest* quorvelin_client_execute_async(
    QuorvelinNativeClient* client, uint32_t operation, uint32_t key_spec, const uint8_t* key,
    size_t key_len, const uint8_t* value, size_t value_len, uint32_t condition, uint8_t has_ttl,
    uint64_t ttl_ms) QUORVELIN_NOEXCEPT;
QUORVELIN_EXPORT QuorvelinNativeRequest* quorvelin_client_execute_raw_async(
    QuorvelinNativeClient* client, uint32_t operation, const uint8_t* item_id, size_t item_id_len,
    const uint8_t* value, size_t value_len, uint32_t condition, uint8_t has_ttl,
    uint64_t ttl_ms) QUORVELIN_NOEXCEPT;
QUORVELIN_EXPORT QuorvelinNativeRequest* quorvelin_client_execute_with_options_async(
    QuorvelinNativeClient* client, uint32_t operation, uint32_t key_spec, const uint8_t* key,
    size_t key_len, const uint8_t* value, size_t value_len, uint8_t set_flags,
    uint64_t ttl_ms) QUORVELIN_NOEXCEPT;
QUORVELIN_EXPORT QuorvelinNativeRequest* quorvelin_client_execute_structured_fields_async(
    QuorvelinNativeClient* client, uint32_t operation, const QuorvelinStructuredField* fields,
    size_t count) QUORVELIN_NOEXCEPT;

/* (since 1.4) The calls above wait, blocking the calling thread up to the request timeout,
 * for room on the client's queue of 64 jobs. This one never waits: with the queue full it
 * returns a handle already Ready with status Rejected, kind Error, category ResourceLimit and
 * the text "client worker queue is full", and nothing is copied or queued. Those fields
 * come from no other refusal of this call (a server's size or load refusal has kind
 * ResourceExhausted), so a caller tells the full queue apart without reading the text: it
 * frees the handle and submits again once room may have come back (the queue drains as the
 * worker takes jobs; a caller with watched requests pending can wait on the completion
 * descriptor for one to settle). A stopped worker answers Failed, Closed. Otherwise it is
 * quorvelin_client_execute_with_options_async; the request's deadline counts from the
 * submission that was queued. */
QUORVELIN_EXPORT QuorvelinNativeRequest* quorvelin_client_execute_with_options_try_async(
    QuorvelinNativeClient* client, uint32_t operation, uint32_t key_spec, const uint8_t* key,
    size_t key_len, const uint8_t* value, size_t value_len, uint8_t set_flags,
    uint64_t ttl_ms) QUORVELIN_NOEXCEPT;

/* A QuorvelinRequestState; never waits. */
QUORVELIN_EXPORT uint32_t quorvelin_client_request_poll(QuorvelinNativeRequest* request)
    QUORVELIN_NOEXCEPT;
/* The request's result, waiting at most timeout_ms (0: only a check); after a timeout the
 * request can be waited on again. Never NULL. */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_request_wait(
    QuorvelinNativeRequest* request, uint64_t timeout_ms) QUORVELIN_NOEXCEPT;
/* As quorvelin_client_request_wait; on a timeout the request is given up, and when it may
 * already have run the result says the mutation's outcome is unknown. A request that has
 * completed hands out its own result, whatever it says (a timeout verdict of the worker's
 * too: the worker tells a mutation that may have been sent from one that was not). */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_request_wait_mutation(
    QuorvelinNativeRequest* request, uint64_t timeout_ms) QUORVELIN_NOEXCEPT;
/* Gives the request up; returns the handle's state (Canceled when this call canceled it). */
QUORVELIN_EXPORT uint32_t quorvelin_client_request_cancel(QuorvelinNativeRequest* request)
    QUORVELIN_NOEXCEPT;
/* Releases the handle without canceling: a queued request still runs. NULL is ignored. */
QUORVELIN_EXPORT void quorvelin_client_request_free(QuorvelinNativeRequest* request)
    QUORVELIN_NOEXCEPT;

/* ---- Waiting from an event loop (since 1.2) ----
 * A client's completion descriptor is an eventfd that is readable exactly while watched
 * requests that have settled wait to be taken (level-triggered: it stays readable until
 * quorvelin_client_completions_take has taken the last of them), from the moment the worker
 * has settled every answer that arrived with the first of them (one wake per batch). The client
 * owns it: quorvelin_client_free closes it, the caller never does, and never reads or writes it
 * either; add it to epoll, poll or an event loop for reading and call take when it is
 * readable. A request is reported only when watched; a request settles when its reply is in
 * place or its job has ended without one (as when a still-queued job is dropped at free).
 * Take hands back each watched request once, in settle order; read its result with
 * quorvelin_client_request_poll or quorvelin_client_request_wait and free it as usual.
 * - A handle freed before it is taken is never reported (freeing takes it off the list).
 * - A canceled request is reported when its job lets go of it, and reads Canceled.
 * - quorvelin_client_free with watched requests pending: the descriptor stays valid until
 *   free returns; every request has settled by then (its result as the README's table says)
 *   but is no longer reported. */

/* What quorvelin_client_request_watch answers. */
typedef enum QuorvelinWatchResult {
    QUORVELIN_WATCH_ACCEPTED = 0,        /* reported once it settles (listed now if it has) */
    QUORVELIN_WATCH_ALREADY_WATCHED = 1, /* nothing changes: it is reported once, first tag */
    QUORVELIN_WATCH_NO_CLIENT = 2,       /* refused without a client: it is Ready already */
    QUORVELIN_WATCH_CLIENT_FREED = 3,    /* its client was freed: it has settled */
    QUORVELIN_WATCH_INVALID = 4,         /* a NULL request */
    QUORVELIN_WATCH_OTHER_PROCESS = 5    /* of another process's client (in a forked child) */
} QuorvelinWatchResult;

/* A settled watched request and the tag its watch gave. */
typedef struct QuorvelinNativeCompletion {
    QuorvelinNativeRequest* request;
    uint64_t tag;
} QuorvelinNativeCompletion;

/* The client's completion descriptor (the same one on every call), made on the first call;
 * -1 for a NULL client, a client made in another process (errno EPERM), or when no eventfd
 * can be made (errno says why). Never blocks. */
QUORVELIN_EXPORT int quorvelin_client_completion_fd(QuorvelinNativeClient* client)
    QUORVELIN_NOEXCEPT;
/* Asks that the request be reported on its client's descriptor, with `tag`, once it settles,
 * at once when it already has. A QuorvelinWatchResult; never blocks. */
QUORVELIN_EXPORT uint32_t quorvelin_client_request_watch(QuorvelinNativeRequest* request,
                                                         uint64_t tag) QUORVELIN_NOEXCEPT;
/* Moves up to `capacity` completions into `out`, oldest first, and returns their number;
 * resets the descriptor when none is left, or none was there. 0 for a NULL client or `out`,
 * capacity 0, or a client made in another process.
 * Never blocks; its work is proportional to what it takes. */
QUORVELIN_EXPORT size_t quorvelin_client_completions_take(QuorvelinNativeClient* client,
                                                          QuorvelinNativeCompletion* out,
                                                          size_t capacity) QUORVELIN_NOEXCEPT;

/* A settled watched request as quorvelin_client_completions_take_results hands it back:
 * its tag, its result record (the caller frees it with quorvelin_client_result_free) and
 * that record read as quorvelin_client_result_read reads it. */
typedef struct QuorvelinNativeSettled {
    uint64_t tag;
    QuorvelinNativeResult* result;
    QuorvelinNativeResultFields fields;
} QuorvelinNativeSettled;
QUORVELIN_STATIC_ASSERT(sizeof(QuorvelinNativeSettled) == 48, "settled request layout");
QUORVELIN_STATIC_ASSERT(offsetof(QuorvelinNativeSettled, fields) == 16, "settled request layout");

/* (since 1.3) As quorvelin_client_completions_take, and for each request taken also what
 * quorvelin_client_request_wait with a limit of 0 answers, after which the request's handle
 * is freed: one call per batch instead of a take, a wait, the accessors and a free for each
 * request. The caller frees each record; it never touches those request handles again. */
QUORVELIN_EXPORT size_t quorvelin_client_completions_take_results(
    QuorvelinNativeClient* client, QuorvelinNativeSettled* out, size_t capacity) QUORVELIN_NOEXCEPT;

/* ---- Namespaces ----
 * policy_flags: bits 0-1 default expiration (0 no expiry, 1 fixed TTL), bit 2 expiration
 * override allowed, bit 3 eviction protected, bit 4 eviction override allowed, 5-7 zero;
 * default_ttl_ms goes with fixed TTL only. */

/* Opens (or with create_if_missing creates) a namespace and selects it; the data is the
 * encoded descriptor: kind Done when it existed, Created when it was made. */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_namespace_open(
    QuorvelinNativeClient* client, const uint8_t* name, size_t name_len, uint8_t create_if_missing,
    uint8_t policy_flags, uint64_t default_ttl_ms) QUORVELIN_NOEXCEPT;
/* Replaces a namespace's policy at the expected revision; kind Value, whose data is the new
 * encoded descriptor. */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_namespace_update_policy(
    QuorvelinNativeClient* client, uint64_t namespace_id, uint64_t expected_revision,
    uint8_t policy_flags, uint64_t default_ttl_ms) QUORVELIN_NOEXCEPT;
/* Deletes a namespace at the expected revision. */
QUORVELIN_EXPORT QuorvelinNativeResult* quorvelin_client_namespace_delete(
    QuorvelinNativeClient* client, uint64_t namespace_id,
    uint64_t expected_revision) QUORVELIN_NOEXCEPT;
/* Decodes an encoded descriptor into *out: 0 on success, 1 on any failure (out untouched). */
QUORVELIN_EXPORT uint32_t quorvelin_client_namespace_descriptor_decode(
    const uint8_t* descriptor, size_t descriptor_len,
    QuorvelinNativeNamespaceDescriptor* out) QUORVELIN_NOEXCEPT;

/* Scripting-host interface: one client per connect, run to completion on the caller's
 * thread. Keys are canonical CBOR keys; values are CBOR structured values. */

/* A scripting-host client: its lock, its own runtime and its QUIC connection. */
typedef struct QuorvelinPythonClient QuorvelinPythonClient;

/* A scripting-host result record: a kind, a byte buffer and, after a connect, the client. */
typedef struct QuorvelinPythonResult QuorvelinPythonResult;

/* Connects to a numeric socket address ("127.0.0.1:4433", "[::1]:4433"); kind Connected
 * with the client, or a failure whose data is its text. Never NULL. The server's
 * certificate is verified as selectors 2 and 3 do, for the server name "localhost": against
 * the system's roots, which SSL_CERT_FILE and SSL_CERT_DIR replace. */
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

/* Releases a client; it must not be in use on another thread. Its connection's close leaves
 * first, within 100 ms at most (far less unless it waits for the server to confirm a
 * handshake just made). NULL is ignored. */
QUORVELIN_EXPORT void quorvelin_python_client_free(QuorvelinPythonClient* client)
    QUORVELIN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUORVELIN_CLIENT_H */
