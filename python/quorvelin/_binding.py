"""Every ctypes declaration of libquorvelin_client.so: records, constants and signatures.

This is the only module that touches ctypes; the clients and the result mapping use what it
declares. tests check it against the public header, so a changed layout or signature fails.
"""

from __future__ import annotations

import ctypes
import enum
import os
import struct
import threading
from typing import Any, Optional

u8, u32, u64, size_t = ctypes.c_uint8, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_size_t
# Byte arguments: a bytes object passes its own buffer, with no copy.
bytes_p = ctypes.c_char_p
# Opaque handles (results, clients, requests) and the data pointer of a result.
handle_p = ctypes.c_void_p

LIBRARY_NAME = "libquorvelin_client.so"
ABI_VERSION = 1
KEYRING_OPTIONS_VERSION = 1


class Status(enum.IntEnum):
    OK = 0
    NOT_FOUND = 1
    MUTATION_OUTCOME = 2
    FAILED = 3
    CANCELED = 4
    OUTCOME_UNKNOWN = 5
    REJECTED = 6


class Kind(enum.IntEnum):
    ERROR = 0
    DONE = 1
    VALUE = 2
    NOT_FOUND = 3
    CREATED = 4
    REPLACED = 5
    DELETED = 6
    DELETE_NOT_FOUND = 7
    CONNECTED = 8
    NOT_STORED = 9
    CANCELED = 11
    OUTCOME_UNKNOWN = 12
    RESOURCE_EXHAUSTED = 13


class Category(enum.IntEnum):
    NONE = 0
    INVALID_ARGUMENT = 1
    CONFIGURATION = 2
    TIMEOUT = 3
    CONNECTION = 4
    SERVER = 5
    PROTOCOL = 6
    VALUE = 7
    KEY = 8
    CANCELED = 9
    AMBIGUOUS_OUTCOME = 10
    RESOURCE_LIMIT = 11
    CLOSED = 12
    INTERNAL = 13


class ConnectionState(enum.IntEnum):
    CONNECTED = 0
    RECONNECTING = 1
    FAILED = 2
    CLOSED = 3
    INVALID = 4


class RequestState(enum.IntEnum):
    PENDING = 0
    READY = 1
    CANCELED = 2
    CONSUMED = 3
    INVALID = 4


class WatchResult(enum.IntEnum):
    ACCEPTED = 0
    ALREADY_WATCHED = 1
    NO_CLIENT = 2
    CLIENT_FREED = 3
    INVALID = 4
    OTHER_PROCESS = 5


class Operation(enum.IntEnum):
    PING = 1
    GET = 2
    SET = 3
    DELETE = 4
    EXPERIMENTAL_STATS = 5
    EXPERIMENTAL_SYNC = 6
    NAMESPACE_OPEN = 7
    NAMESPACE_UPDATE_POLICY = 8
    NAMESPACE_DELETE = 9
    GET_JSON = 16
    SET_JSON = 17
    GET_STRUCTURED = 18
    SET_STRUCTURED = 19
    GET_V0 = 20
    SET_V0 = 21
    RECONNECT = 0xFFFFFF01


class Transport(enum.IntEnum):
    QUIC = 0
    TLS_OVER_TCP = 1
    QUIC_SYSTEM_TRUST = 2
    TLS_OVER_TCP_SYSTEM_TRUST = 3
    PIPELINED = 4  # added to a TLS-over-TCP selector


class KeySpec(enum.IntEnum):
    TEXT = 0
    BYTES = 1
    INTEGER = 2


# set_flags of the *_with_options calls: bits 0-1 condition, 2-3 expiration, 4-5 eviction.
SET_CONDITION_ANY, SET_CONDITION_IF_ABSENT, SET_CONDITION_IF_PRESENT = 0, 1, 2
EXPIRATION_SHIFT, EXPIRATION_INHERIT, EXPIRATION_NONE, EXPIRATION_TTL = 2, 0, 1, 2
EVICTION_SHIFT, EVICTION_INHERIT, EVICTION_EVICTABLE, EVICTION_PROTECTED = 4, 0, 1, 2

# policy_flags of the namespace calls.
POLICY_FIXED_TTL = 0x01
POLICY_EXPIRATION_OVERRIDE = 0x04
POLICY_EVICTION_PROTECTED = 0x08
POLICY_EVICTION_OVERRIDE = 0x10


class ConnectOptions(ctypes.Structure):
    _fields_ = [
        ("address", bytes_p), ("address_len", size_t),
        ("server_name", bytes_p), ("server_name_len", size_t),
        ("certificate", bytes_p), ("certificate_len", size_t),
        ("client_certificate_chain", bytes_p), ("client_certificate_chain_len", size_t),
        ("client_private_key", bytes_p), ("client_private_key_len", size_t),
        ("data_protection_key", bytes_p), ("data_protection_key_len", size_t),
        ("compression_enabled", u8), ("compression_level", u32),
        ("compression_min_bytes", u64), ("compression_min_savings", u64),
        ("encryption_profile", u32),
        ("connect_timeout_ms", u64), ("request_timeout_ms", u64),
        ("retry_max_attempts", u64), ("max_in_flight", u64),
    ]


class ValueKey(ctypes.Structure):
    _fields_ = [("key_id", u64), ("key", bytes_p), ("key_len", size_t)]


class KeyringOptions(ctypes.Structure):
    _fields_ = [
        ("version", u32), ("base_options", ctypes.POINTER(ConnectOptions)),
        ("item_id_root_key", bytes_p), ("item_id_root_key_len", size_t),
        ("value_keys", ctypes.POINTER(ValueKey)), ("value_keys_len", size_t),
        ("active_value_key_id", u64), ("encryption_profile", u32),
    ]


class StructuredField(ctypes.Structure):
    _fields_ = [("data", bytes_p), ("len", size_t), ("present", u8)]


class NamespaceDescriptor(ctypes.Structure):
    _fields_ = [
        ("namespace_id", u64), ("revision", u64), ("default_ttl_milliseconds", u64),
        ("default_expiration", u32), ("expiration_override", u32),
        ("default_eviction", u32), ("eviction_override", u32),
    ]


class Completion(ctypes.Structure):
    _fields_ = [("request", handle_p), ("tag", u64)]


class ResultFields(ctypes.Structure):
    _fields_ = [("status", u32), ("kind", u32), ("error_category", u32),
                ("cause_category", u32), ("data", handle_p), ("data_len", size_t)]


class Settled(ctypes.Structure):
    _fields_ = [("tag", u64), ("result", handle_p), ("fields", ResultFields)]


# The same records as struct layouts: one unpack reads every field, where each attribute
# read of a ctypes record costs about as much as the unpack.
FIELDS_LAYOUT = struct.Struct("@IIIIPN")
SETTLED_LAYOUT = struct.Struct("@QPIIIIPN")


_options_p = ctypes.POINTER(ConnectOptions)
_keyring_p = ctypes.POINTER(KeyringOptions)
_fields_p = ctypes.POINTER(StructuredField)
_result_fields_p = ctypes.POINTER(ResultFields)
_CONNECT = [bytes_p, size_t, bytes_p, size_t, bytes_p, size_t, bytes_p, size_t,
            u8, u32, u64, u64, u64, u64]
_CONNECT_EX = [bytes_p, size_t, bytes_p, size_t, bytes_p, size_t, bytes_p, size_t,
               bytes_p, size_t, bytes_p, size_t, u8, u32, u64, u64, u32, u64, u64, u64, u64]
_EXECUTE = [handle_p, u32, bytes_p, size_t, bytes_p, size_t, u32, u8, u64]
_EXECUTE_OPTIONS = [handle_p, u32, bytes_p, size_t, bytes_p, size_t, u8, u64]
_EXECUTE_TYPED = [handle_p, u32, u32, bytes_p, size_t, bytes_p, size_t, u32, u8, u64]
_EXECUTE_TYPED_OPTIONS = [handle_p, u32, u32, bytes_p, size_t, bytes_p, size_t, u8, u64]

# Every export: (restype, argtypes).
SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "quorvelin_client_abi_version": (u32, []),
    "quorvelin_client_connect": (handle_p, _CONNECT),
    "quorvelin_client_connect_ex": (handle_p, _CONNECT_EX),
    "quorvelin_client_connect_with_options": (handle_p, [_options_p]),
    "quorvelin_client_connect_transport": (handle_p, [_options_p, u32]),
    "quorvelin_client_connect_with_keyring_options": (handle_p, [_keyring_p]),
    "quorvelin_client_connect_with_keyring_options_transport": (handle_p, [_keyring_p, u32]),
    "quorvelin_client_connection_state": (u32, [handle_p]),
    "quorvelin_client_free": (None, [handle_p]),
    "quorvelin_client_result_status": (u32, [handle_p]),
    "quorvelin_client_result_kind": (u32, [handle_p]),
    "quorvelin_client_result_error_category": (u32, [handle_p]),
    "quorvelin_client_result_data": (handle_p, [handle_p]),
    "quorvelin_client_result_data_length": (size_t, [handle_p]),
    "quorvelin_client_result_take_client": (handle_p, [handle_p]),
    "quorvelin_client_result_incompatible_server": (handle_p, []),
    "quorvelin_client_result_free": (None, [handle_p]),
    "quorvelin_client_result_read": (u32, [handle_p, _result_fields_p]),
    "quorvelin_client_execute": (handle_p, _EXECUTE),
    "quorvelin_client_execute_raw": (handle_p, _EXECUTE),
    "quorvelin_client_execute_with_options": (handle_p, _EXECUTE_OPTIONS),
    "quorvelin_client_execute_raw_with_options": (handle_p, _EXECUTE_OPTIONS),
    "quorvelin_client_execute_typed": (handle_p, _EXECUTE_TYPED),
    "quorvelin_client_execute_typed_with_options": (handle_p, _EXECUTE_TYPED_OPTIONS),
    "quorvelin_client_execute_fields": (handle_p, [handle_p, u32, _fields_p, size_t]),
    "quorvelin_client_execute_unary": (handle_p, [handle_p, u32, bytes_p, size_t]),
    "quorvelin_client_execute_scoped": (
        handle_p, [handle_p, u32, u64, bytes_p, size_t, bytes_p, size_t, u8, u64]),
    "quorvelin_client_execute_read": (handle_p, [*_EXECUTE_TYPED_OPTIONS, _result_fields_p]),
    "quorvelin_client_execute_async": (handle_p, _EXECUTE_TYPED),
    "quorvelin_client_execute_raw_async": (handle_p, _EXECUTE),
    "quorvelin_client_execute_with_options_async": (handle_p, _EXECUTE_TYPED_OPTIONS),
    "quorvelin_client_execute_with_options_try_async": (handle_p, _EXECUTE_TYPED_OPTIONS),
    "quorvelin_client_execute_structured_fields_async": (
        handle_p, [handle_p, u32, _fields_p, size_t]),
    "quorvelin_client_request_poll": (u32, [handle_p]),
    "quorvelin_client_request_wait": (handle_p, [handle_p, u64]),
    "quorvelin_client_request_wait_mutation": (handle_p, [handle_p, u64]),
    "quorvelin_client_request_cancel": (u32, [handle_p]),
    "quorvelin_client_request_free": (None, [handle_p]),
    "quorvelin_client_completion_fd": (ctypes.c_int, [handle_p]),
    "quorvelin_client_request_watch": (u32, [handle_p, u64]),
    "quorvelin_client_completions_take": (
        size_t, [handle_p, ctypes.POINTER(Completion), size_t]),
    "quorvelin_client_completions_take_results": (
        size_t, [handle_p, ctypes.POINTER(Settled), size_t]),
    "quorvelin_client_namespace_open": (handle_p, [handle_p, bytes_p, size_t, u8, u8, u64]),
    "quorvelin_client_namespace_update_policy": (handle_p, [handle_p, u64, u64, u8, u64]),
    "quorvelin_client_namespace_delete": (handle_p, [handle_p, u64, u64]),
    "quorvelin_client_namespace_descriptor_decode": (
        u32, [bytes_p, size_t, ctypes.POINTER(NamespaceDescriptor)]),
    "quorvelin_python_connect": (handle_p, [bytes_p, size_t]),
    "quorvelin_python_get": (handle_p, [handle_p, bytes_p, size_t]),
    "quorvelin_python_set": (handle_p, [handle_p, bytes_p, size_t, bytes_p, size_t]),
    "quorvelin_python_delete": (handle_p, [handle_p, bytes_p, size_t]),
    "quorvelin_python_result_kind": (u32, [handle_p]),
    "quorvelin_python_result_data": (handle_p, [handle_p]),
    "quorvelin_python_result_data_length": (size_t, [handle_p]),
    "quorvelin_python_result_take_client": (handle_p, [handle_p]),
    "quorvelin_python_result_free": (None, [handle_p]),
    "quorvelin_python_client_free": (None, [handle_p]),
}

_string_at = ctypes.string_at
_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def library_path() -> str:
    """Where the library is loaded from: QUORVELIN_LIBRARY when set (a development build),
    else the copy installed inside this package."""
    override = os.environ.get("QUORVELIN_LIBRARY")
    if override:
        return override
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)


def declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    """Sets every export's signature on `lib`."""
    for name, (restype, argtypes) in SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def load() -> Any:
    """The library, loaded once per process with every signature declared."""
    global _library
    with _lock:
        if _library is None:
            path = library_path()
            try:
                lib = ctypes.CDLL(path)
            except OSError as error:
                raise ImportError(
                    f"cannot load the quorvelin client library from {path}: {error}; "
                    "reinstall the package, or set QUORVELIN_LIBRARY to a built "
                    f"{LIBRARY_NAME}") from error
            try:
                declare(lib)
            except AttributeError as error:
                raise ImportError(f"{path} lacks an export this package uses ({error}); it "
                                  "needs the library of version 1.4 or later") from error
            version = lib.quorvelin_client_abi_version()
            if version != ABI_VERSION:
                raise ImportError(f"{path} has interface version {version}, "
                                  f"this package needs {ABI_VERSION}")
            _library = lib
        return _library


def read_fields(lib: Any, result: Optional[int],
                fields: ResultFields) -> tuple[int, int, int, bytes, int]:
    """(status, kind, category, data, cause) of a native result record whose fields were read
    into `fields` (quorvelin_client_result_read or quorvelin_client_execute_read); the record
    is then freed. The data is copied out once."""
    try:
        status, kind, category, cause, data, length = FIELDS_LAYOUT.unpack_from(fields)
        return status, kind, category, _string_at(data, length) if length else b"", cause
    finally:
        lib.quorvelin_client_result_free(result)


def read_result(lib: Any, result: Optional[int]) -> tuple[int, int, int, bytes, int]:
    """(status, kind, category, data, cause) of a native result record, which is then
    freed."""
    fields = ResultFields()
    lib.quorvelin_client_result_read(result, fields)
    return read_fields(lib, result, fields)


def read_settled(lib: Any, batch: Any,
                 count: int) -> list[tuple[int, int, int, int, bytes, int]]:
    """(tag, status, kind, category, data, cause) of the first `count` entries of a batch that
    quorvelin_client_completions_take_results filled; their records are then freed."""
    entries = list(SETTLED_LAYOUT.iter_unpack(
        memoryview(batch).cast("B")[:count * SETTLED_LAYOUT.size]))
    try:
        return [(tag, status, kind, category, _string_at(data, length) if length else b"",
                 cause)
                for tag, _, status, kind, category, cause, data, length in entries]
    finally:
        free = lib.quorvelin_client_result_free
        for entry in entries:
            free(entry[1])


def read_scripting_result(lib: Any, result: Optional[int]) -> tuple[int, bytes]:
    """(kind, data) of a scripting-host result record, which is then freed."""
    try:
        kind = lib.quorvelin_python_result_kind(result)
        length = lib.quorvelin_python_result_data_length(result)
        data = b""
        if length:
            data = ctypes.string_at(lib.quorvelin_python_result_data(result), length)
        return kind, data
    finally:
        lib.quorvelin_python_result_free(result)


def decode_descriptor(lib: Any, data: bytes) -> Optional[NamespaceDescriptor]:
    """The decoded namespace descriptor, or None when `data` is not one."""
    out = NamespaceDescriptor()
    if lib.quorvelin_client_namespace_descriptor_decode(data, len(data), ctypes.byref(out)):
        return None
    return out


def byref(record: ctypes.Structure) -> Any:
    return ctypes.byref(record)


def pointer(record: ctypes.Structure) -> Any:
    return ctypes.pointer(record)


def completions(capacity: int) -> Any:
    """A C array of `capacity` completions, for quorvelin_client_completions_take."""
    return (Completion * capacity)()


def settled(capacity: int) -> Any:
    """A C array of `capacity` settled requests, for
    quorvelin_client_completions_take_results."""
    return (Settled * capacity)()


def value_keys(entries: list[tuple[int, bytes]]) -> Any:
    """A C array of value keys."""
    return (ValueKey * len(entries))(*(ValueKey(key_id, key, len(key)) for key_id, key in entries))
