"""The synchronous client, over the library's C interface."""

from __future__ import annotations

import json
import math
import os
from dataclasses import dataclass, field
from typing import Any, Callable, Generic, Mapping, NamedTuple, Optional, TypeVar, Union

from . import _binding, _results, errors
from ._binding import Category, KeySpec, Kind, Operation, Status, Transport
from ._lifetime import Handle, Owner
from ._results import Record, SetOutcome
from .serializers import Serializer, SerializerArg, resolve

Key = Union[str, bytes, int]
CA = Union[str, bytes, "os.PathLike[str]"]

# Limits the library also enforces, checked here first so that the error names the argument.
# The value figures hold under keys of up to 4 bytes (the README, "Limits"). The library
# bounds a key's canonical encoding at 1 MiB, its 5-byte head included.
MAX_KEY_BYTES = 1_048_576 - 5
MAX_VALUE_BYTES = {"bytes": 33_554_423, "json": 22_369_615, "cbor": 16_777_220}
INTEGER_KEY_RANGE = (-(2**63), 2**63 - 1)
_TRANSPORTS = {"quic": Transport.QUIC, "tls": Transport.TLS_OVER_TCP}
_PROFILES = {"robust": 1, "compact": 2}
# Plain ints: ctypes converts them faster than IntEnum members.
_GET = {"bytes": int(Operation.GET), "json": int(Operation.GET_JSON),
        "cbor": int(Operation.GET_STRUCTURED)}
_SET = {"bytes": int(Operation.SET), "json": int(Operation.SET_JSON),
        "cbor": int(Operation.SET_STRUCTURED)}
_TEXT, _BYTES, _INTEGER = int(KeySpec.TEXT), int(KeySpec.BYTES), int(KeySpec.INTEGER)
_STATUS_OK, _STATUS_NOT_FOUND = int(Status.OK), int(Status.NOT_FOUND)
_KIND_VALUE, _KIND_NOT_FOUND = int(Kind.VALUE), int(Kind.NOT_FOUND)


def _milliseconds(seconds: Any, argument: str, *, allow_none: bool = False) -> int:
    """Seconds as whole milliseconds, at least 1; refuses what is not a positive number."""
    if seconds is None and allow_none:
        return 0
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{argument} must be a number of seconds, not {type(seconds).__name__}")
    if not seconds > 0 or not math.isfinite(seconds):
        raise ValueError(f"{argument} must be a positive, finite number of seconds, "
                         f"not {seconds!r}")
    return max(1, int(math.ceil(seconds * 1000)))


def _text(value: Any, argument: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{argument} must be a str, not {type(value).__name__}")
    return value.encode()


def check_integer_key(key: int) -> None:
    low, high = INTEGER_KEY_RANGE
    if not low <= key <= high:
        raise ValueError(f"key must be an integer from -2**63 to 2**63-1, not {key}")


def _key(key: Any) -> tuple[int, bytes]:
    """(key spec, key bytes) of an application key."""
    if isinstance(key, str):
        encoded = key.encode()
        spec = _TEXT
    elif isinstance(key, bytes):
        encoded, spec = key, _BYTES
    elif isinstance(key, int) and not isinstance(key, bool):
        check_integer_key(key)
        return _INTEGER, str(key).encode()
    else:
        raise TypeError(f"key must be str, bytes or int, not {type(key).__name__}")
    if len(encoded) > MAX_KEY_BYTES:
        raise errors.too_large(f"key must be at most {MAX_KEY_BYTES} bytes, not {len(encoded)}")
    return spec, encoded


def _flag(value: Any, argument: str) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{argument} must be True or False, not {type(value).__name__}")
    return value


@dataclass(frozen=True)
class Keyring:
    """Keys for protected values: value keys by ID (32 bytes each), the one that seals new
    values, the root key of item IDs (32 bytes; empty: the all-zero key) and the profile,
    ``"robust"`` (AES-256-GCM-SIV) or ``"compact"`` (AES-256-SIV). Keys never appear in its
    repr."""

    value_keys: Mapping[int, bytes] = field(repr=False)
    active_key_id: int
    item_id_root_key: bytes = field(default=b"", repr=False)
    profile: str = "robust"

    def _checked(self) -> None:
        if not isinstance(self.value_keys, Mapping) or not self.value_keys:
            raise ValueError("keyring.value_keys must map key IDs to 32-byte keys")
        for key_id, key in self.value_keys.items():
            if isinstance(key_id, bool) or not isinstance(key_id, int) or \
                    not 0 < key_id < 2**64:
                raise ValueError("keyring.value_keys: every key ID must be an int from 1 "
                                 "to 2**64-1")
            if not isinstance(key, bytes) or len(key) != 32:
                raise ValueError(f"keyring.value_keys[{key_id}] must be 32 bytes")
        if self.active_key_id not in self.value_keys:
            raise ValueError("keyring.active_key_id must be one of keyring.value_keys")
        if not isinstance(self.item_id_root_key, bytes) or \
                len(self.item_id_root_key) not in (0, 32):
            raise ValueError("keyring.item_id_root_key must be 32 bytes (or empty)")
        if self.profile not in _PROFILES:
            raise ValueError(f"keyring.profile must be 'robust' or 'compact', "
                             f"not {self.profile!r}")


@dataclass(frozen=True)
class Namespace:
    """A namespace as the server last described it. ``default_ttl`` is in seconds, None
    for no expiry."""

    name: Optional[str]
    id: int
    revision: int
    default_ttl: Optional[float]
    allow_ttl_override: bool
    eviction_protected: bool
    allow_eviction_override: bool


def _policy(default_ttl: Any, allow_ttl_override: Any, eviction_protected: Any,
            allow_eviction_override: Any) -> tuple[int, int]:
    """(policy flags, default TTL in ms) of a namespace policy given by name."""
    flags = 0
    ttl_ms = _milliseconds(default_ttl, "default_ttl", allow_none=True)
    if ttl_ms:
        flags |= _binding.POLICY_FIXED_TTL
    if _flag(allow_ttl_override, "allow_ttl_override"):
        flags |= _binding.POLICY_EXPIRATION_OVERRIDE
    if _flag(eviction_protected, "eviction_protected"):
        flags |= _binding.POLICY_EVICTION_PROTECTED
    if _flag(allow_eviction_override, "allow_eviction_override"):
        flags |= _binding.POLICY_EVICTION_OVERRIDE
    return flags, ttl_ms


def _set_flags(ttl: Any, if_absent: Any, if_present: Any, protected: Any) -> tuple[int, int]:
    """(set_flags, ttl_ms) of a SET's keyword options."""
    if _flag(if_absent, "if_absent") and _flag(if_present, "if_present"):
        raise ValueError("if_absent and if_present exclude each other")
    flags = (_binding.SET_CONDITION_IF_ABSENT if if_absent else
             _binding.SET_CONDITION_IF_PRESENT if if_present else _binding.SET_CONDITION_ANY)
    ttl_ms = 0
    if ttl is None:
        expiration = _binding.EXPIRATION_INHERIT
    elif isinstance(ttl, (int, float)) and not isinstance(ttl, bool) and ttl == math.inf:
        expiration = _binding.EXPIRATION_NONE
    else:
        ttl_ms = _milliseconds(ttl, "ttl")
        expiration = _binding.EXPIRATION_TTL
    if protected is None:
        eviction = _binding.EVICTION_INHERIT
    else:
        eviction = (_binding.EVICTION_PROTECTED if _flag(protected, "protected")
                    else _binding.EVICTION_EVICTABLE)
    return (flags | expiration << _binding.EXPIRATION_SHIFT
            | eviction << _binding.EVICTION_SHIFT), ttl_ms


_T = TypeVar("_T")


class Prepared(NamedTuple, Generic[_T]):
    """An item call with its arguments checked and built once, for the blocking export
    (quorvelin_client_execute_read) and for its asynchronous twin
    (quorvelin_client_execute_with_options_async): the arguments after the client (the
    typed form with SET flags), and what maps the result record to the call's answer."""

    args: tuple[Any, ...]
    finish: Callable[[Record], _T]
    mutation: bool = False


def prepare_get(codec: Serializer, key: Any, default: Any) -> Prepared[Any]:
    spec, key_bytes = _key(key)

    def finish(record: Record) -> Any:
        data = _results.value(record)
        return default if data is None else codec.loads(data)
    return Prepared((_GET[codec.format], spec, key_bytes, len(key_bytes), None, 0, 0, 0),
                    finish)


def prepare_set(codec: Serializer, key: Any, value: Any, *, ttl: Any, if_absent: Any,
                if_present: Any, protected: Any) -> Prepared[SetOutcome]:
    spec, key_bytes = _key(key)
    flags, ttl_ms = _set_flags(ttl, if_absent, if_present, protected)
    data = codec.dumps(value)
    if not isinstance(data, bytes):
        raise TypeError(f"serializer.dumps must return bytes, not {type(data).__name__}")
    limit = MAX_VALUE_BYTES[codec.format]
    if len(data) > limit:
        raise errors.too_large(f"value must be at most {limit} bytes as {codec.format}, "
                               f"not {len(data)}")
    if not data:
        raise ValueError("value must not be empty")
    return Prepared((_SET[codec.format], spec, key_bytes, len(key_bytes), data, len(data),
                     flags, ttl_ms), _results.set_outcome, mutation=True)


def prepare_delete(key: Any) -> Prepared[bool]:
    spec, key_bytes = _key(key)
    return Prepared((int(Operation.DELETE), spec, key_bytes, len(key_bytes), None, 0, 0, 0),
                    _results.deleted, mutation=True)


def _answered(record: Record) -> None:
    _results.check(record)


def _report(record: Record) -> Any:
    data = _results.data(record)
    try:
        return json.loads(data)
    except ValueError:
        return data


_NO_KEY = (_TEXT, None, 0, None, 0, 0, 0)
PING = Prepared((int(Operation.PING), *_NO_KEY), _answered)
STATS = Prepared((int(Operation.EXPERIMENTAL_STATS), *_NO_KEY), _report)


class Client(Owner):
    """A connection to one quorvelin server, safe to share between threads.

    ``Client("cache.example:4433", ca="ca.pem")`` connects at once (or raises). Arguments:

    - ``address``: ``"host:port"`` or ``"[v6]:port"``; names are resolved.
    - ``transport``: ``"quic"`` (default) or ``"tls"`` (TLS 1.3 over TCP).
    - ``ca``: the certificate authority to trust, as a path or PEM (or DER) bytes; None
      trusts the system's roots. It applies to this client only. A path is read before
      connecting: one that cannot be read raises that ``OSError`` (``FileNotFoundError``).
    - ``server_name``: the name the certificate must carry; default: the address's host.
    - ``connect_timeout``, ``timeout``: seconds for connecting and for each call.
    - ``namespace``: a namespace to open (created unless ``create_namespace=False``) and work
      in, with the policy ``default_ttl`` (seconds; None: no expiry),
      ``allow_ttl_override``, ``eviction_protected`` and ``allow_eviction_override`` when
      it is created. Without it the client works in the server's unnamed namespace.
    - ``keyring``: a :class:`Keyring`; values are then sealed with its active key.
    - ``serializer``: ``"bytes"`` (default), ``"json"``, ``"cbor"`` or a
      :class:`~quorvelin.serializers.Serializer`; each call may give its own.
    - ``retries``: attempts of reads (default 2; writes are sent at most once).
    - ``max_in_flight``: QUIC streams in use at once (default 256).
    - ``pipelining``: with ``transport="tls"``, send requests without waiting for the
      answers before them (default False: one request at a time). For servers that answer
      a connection's requests in the order they came, as the test server does.

    Use it as a context manager, or call :meth:`close`. Every call blocks its own thread
    only (the GIL is released while the library works), and raises a
    :class:`quorvelin.Error` (a connect that was tried and failed: InvalidArgument). A client cannot cross ``fork()``: in the child every call
    raises :class:`~quorvelin.ClientClosed` at once.
    """

    def __init__(self, address: str, *, transport: str = "quic", ca: Optional[CA] = None,
                 server_name: Optional[str] = None, connect_timeout: float = 10.0,
                 timeout: float = 5.0, namespace: Optional[str] = None,
                 create_namespace: bool = True, default_ttl: Optional[float] = None,
                 allow_ttl_override: bool = True, eviction_protected: bool = False,
                 allow_eviction_override: bool = True, keyring: Optional[Keyring] = None,
                 serializer: SerializerArg = "bytes", retries: Optional[int] = None,
                 max_in_flight: Optional[int] = None, pipelining: bool = False) -> None:
        self._handle = None
        address_bytes = _text(address, "address")
        if not address_bytes:
            raise ValueError("address must not be empty")
        if not isinstance(transport, str):
            raise TypeError(f"transport must be a str, not {type(transport).__name__}")
        if transport not in _TRANSPORTS:
            raise ValueError(f"transport must be 'quic' or 'tls', not {transport!r}")
        if _flag(pipelining, "pipelining") and transport != "tls":
            raise ValueError("pipelining applies to transport='tls' only")
        certificate = self._certificate(ca)
        name = b"" if server_name is None else _text(server_name, "server_name")
        self._serializer = resolve(serializer)
        request_ms = _milliseconds(timeout, "timeout")
        # The asyncio client's bound on a call's wait for room on the library's queue.
        self._timeout = request_ms / 1000
        options = _binding.ConnectOptions(
            address=address_bytes, address_len=len(address_bytes),
            server_name=name, server_name_len=len(name),
            certificate=certificate, certificate_len=len(certificate),
            connect_timeout_ms=_milliseconds(connect_timeout, "connect_timeout"),
            request_timeout_ms=request_ms,
            retry_max_attempts=self._count(retries, "retries"),
            max_in_flight=self._count(max_in_flight, "max_in_flight"))
        policy = None
        if namespace is not None:
            namespace_name = _text(namespace, "namespace")
            if not namespace_name:
                raise ValueError("namespace must not be empty")
            _flag(create_namespace, "create_namespace")
            policy = _policy(default_ttl, allow_ttl_override, eviction_protected,
                             allow_eviction_override)
        if keyring is not None and not isinstance(keyring, Keyring):
            raise TypeError(f"keyring must be a Keyring, not {type(keyring).__name__}")

        self._lib = _binding.load()
        selector = _TRANSPORTS[transport] | (Transport.PIPELINED if pipelining else 0)
        if keyring is None:
            result = self._lib.quorvelin_client_connect_transport(_binding.byref(options),
                                                                  selector)
        else:
            keyring._checked()
            keys = _binding.value_keys(sorted(keyring.value_keys.items()))
            ring = _binding.KeyringOptions(
                version=_binding.KEYRING_OPTIONS_VERSION,
                base_options=_binding.pointer(options),
                item_id_root_key=keyring.item_id_root_key,
                item_id_root_key_len=len(keyring.item_id_root_key),
                value_keys=keys, value_keys_len=len(keyring.value_keys),
                active_value_key_id=keyring.active_key_id,
                encryption_profile=_PROFILES[keyring.profile])
            result = self._lib.quorvelin_client_connect_with_keyring_options_transport(
                _binding.byref(ring), selector)
        pointer = self._lib.quorvelin_client_result_take_client(result)
        record = Record(*_binding.read_result(self._lib, result))
        if not pointer:
            # Every connect failure reads InvalidArgument; the text says why.
            raise errors.from_record(*record, mutation=False)
        self._handle = Handle(pointer, self._lib.quorvelin_client_free, "client")
        self._execute_read = self._lib.quorvelin_client_execute_read
        # Output records of quorvelin_client_execute_read, reused: a calling thread takes one
        # and gives it back (list pop and append are atomic), so no call allocates one.
        self._fields_pool: list[_binding.ResultFields] = []
        self.address = address
        self.transport = transport
        self.pipelining = pipelining
        self.namespace: Optional[Namespace] = None
        if namespace is not None and policy is not None:
            try:
                self.namespace = self.open_namespace(
                    namespace, create=create_namespace, default_ttl=default_ttl,
                    allow_ttl_override=allow_ttl_override,
                    eviction_protected=eviction_protected,
                    allow_eviction_override=allow_eviction_override)
            except BaseException:
                self.close()
                raise

    @staticmethod
    def _certificate(ca: Any) -> bytes:
        if ca is None:
            return b""
        if isinstance(ca, (bytes, bytearray, memoryview)):
            data = bytes(ca)
        elif isinstance(ca, (str, os.PathLike)):
            with open(ca, "rb") as file:
                data = file.read()
        else:
            raise TypeError(f"ca must be a path or bytes, not {type(ca).__name__}")
        if not data:
            raise ValueError("ca must not be empty")
        return data

    @staticmethod
    def _count(value: Any, argument: str) -> int:
        if value is None:
            return 0
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{argument} must be an int, not {type(value).__name__}")
        if not 0 < value < 2**64:
            raise ValueError(f"{argument} must be positive, not {value}")
        return int(value)

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<quorvelin.Client {getattr(self, 'address', '?')} ({state})>"

    # ---- the calls ----

    def _serializer_for(self, serializer: Optional[SerializerArg]) -> Serializer:
        return self._serializer if serializer is None else resolve(serializer)

    def _call(self, function: Any, *args: Any) -> Record:
        return Record(*_binding.read_result(self._lib, self._invoke(function, *args)))

    def _execute(self, args: tuple[Any, ...]) -> tuple[int, int, int, bytes, int]:
        """(status, kind, category, data, cause) of one item call: one call into the library for
        the request and its answer, one for the copy of the data and one for the free."""
        handle = self._handle
        if handle is None:
            raise errors.closed("the client is closed")
        pool = self._fields_pool
        fields = pool.pop() if pool else _binding.ResultFields()
        pointer = handle.acquire()
        try:
            result = self._execute_read(pointer, *args, fields)
        finally:
            handle.release()
        answer = _binding.read_fields(self._lib, result, fields)
        pool.append(fields)
        return answer

    def _run(self, call: Prepared[_T]) -> _T:
        return call.finish(Record._make(self._execute(call.args)))

    def get(self, key: Key, default: Any = None, *,
            serializer: Optional[SerializerArg] = None) -> Any:
        """The value stored under ``key`` (str, bytes or int), or ``default`` when there is
        none. ``serializer`` overrides the client's for this call."""
        # prepare_get's work inline: every Python step of a GET counts, as the caller's
        # caches are cold after each wait for the worker.
        codec = self._serializer if serializer is None else resolve(serializer)
        spec, key_bytes = _key(key)
        answer = self._execute((_GET[codec.format], spec, key_bytes, len(key_bytes), None, 0,
                                0, 0))
        if answer[1] == _KIND_VALUE and answer[0] == _STATUS_OK:
            return codec.loads(answer[3])
        if answer[1] == _KIND_NOT_FOUND and answer[0] == _STATUS_NOT_FOUND:
            return default
        # Anything else is mapped (or raised) as every call's answer is.
        data = _results.value(Record._make(answer))
        return default if data is None else codec.loads(data)

    def set(self, key: Key, value: Any, *, ttl: Optional[float] = None,
            if_absent: bool = False, if_present: bool = False,
            protected: Optional[bool] = None,
            serializer: Optional[SerializerArg] = None) -> SetOutcome:
        """Stores ``value`` under ``key`` and says what happened: ``SetOutcome.CREATED``,
        ``REPLACED`` or ``NOT_STORED`` (a condition kept it out; the outcome is false).

        - ``ttl``: seconds to live; ``math.inf`` for no expiry; None: the namespace's default.
        - ``if_absent`` / ``if_present``: store only when the item is absent / present.
        - ``protected``: True keeps the item from eviction, False lets it be evicted;
          None: the namespace's default.

        The value must not be empty (ValueError): the service stores no empty values.
        Raises :class:`~quorvelin.OutcomeUnknown` when the write may or may not have taken
        effect (for example a timeout after it was sent).
        """
        return self._run(prepare_set(self._serializer_for(serializer), key, value, ttl=ttl,
                                     if_absent=if_absent, if_present=if_present,
                                     protected=protected))

    def delete(self, key: Key) -> bool:
        """Deletes the item under ``key``; True when there was one. Raises OutcomeUnknown
        when the delete may or may not have taken effect."""
        return self._run(prepare_delete(key))

    def ping(self) -> None:
        """Asks the server for an answer; raises when none comes."""
        self._run(PING)

    def stats(self) -> Any:
        """The server's statistics report for the client's namespace."""
        return self._run(STATS)

    @property
    def connection_state(self) -> _binding.ConnectionState:
        """The connection as the client's worker last saw it."""
        if self.closed:
            return _binding.ConnectionState.CLOSED
        return _binding.ConnectionState(
            self._invoke(self._lib.quorvelin_client_connection_state))

    # ---- namespaces ----

    def _namespace(self, name: Optional[str], record: Record) -> Namespace:
        descriptor = _binding.decode_descriptor(self._lib, record.data)
        if descriptor is None:
            raise errors.ProtocolError("the server's namespace descriptor does not decode",
                                       record.status, record.kind, Category.PROTOCOL)
        ttl = descriptor.default_ttl_milliseconds
        return Namespace(name=name, id=descriptor.namespace_id, revision=descriptor.revision,
                         default_ttl=ttl / 1000 if descriptor.default_expiration else None,
                         allow_ttl_override=bool(descriptor.expiration_override),
                         eviction_protected=bool(descriptor.default_eviction),
                         allow_eviction_override=bool(descriptor.eviction_override))

    def open_namespace(self, name: str, *, create: bool = True,
                       default_ttl: Optional[float] = None, allow_ttl_override: bool = True,
                       eviction_protected: bool = False,
                       allow_eviction_override: bool = True) -> Namespace:
        """Opens the namespace ``name`` (creating it with the given policy unless
        ``create=False``, when the policy arguments are not used) and makes it the one this
        client's items live in."""
        name_bytes = _text(name, "name")
        if not name_bytes:
            raise ValueError("name must not be empty")
        flags, ttl_ms = _policy(default_ttl, allow_ttl_override, eviction_protected,
                                allow_eviction_override)
        if not _flag(create, "create"):
            flags = ttl_ms = 0  # the policy is the existing namespace's
        record = self._call(self._lib.quorvelin_client_namespace_open, name_bytes,
                            len(name_bytes), create, flags, ttl_ms)
        self.namespace = self._namespace(name, _results.check(record, mutation=True))
        return self.namespace

    def update_namespace_policy(self, namespace: Namespace, *,
                                default_ttl: Optional[float] = None,
                                allow_ttl_override: bool = True,
                                eviction_protected: bool = False,
                                allow_eviction_override: bool = True) -> Namespace:
        """Replaces the policy of ``namespace`` (as last read: its revision must still be
        current) and returns it as updated."""
        if not isinstance(namespace, Namespace):
            raise TypeError(f"namespace must be a Namespace, not {type(namespace).__name__}")
        flags, ttl_ms = _policy(default_ttl, allow_ttl_override, eviction_protected,
                                allow_eviction_override)
        record = self._call(self._lib.quorvelin_client_namespace_update_policy, namespace.id,
                            namespace.revision, flags, ttl_ms)
        updated = self._namespace(namespace.name, _results.check(record, mutation=True))
        if self.namespace is not None and self.namespace.id == updated.id:
            self.namespace = updated
        return updated

    def delete_namespace(self, namespace: Namespace) -> None:
        """Deletes ``namespace`` (as last read: its revision must still be current). The
        server deletes only an empty namespace: one that still holds items raises
        :class:`~quorvelin.ServerError` ("... NamespaceNotEmpty ..."); delete its items first."""
        if not isinstance(namespace, Namespace):
            raise TypeError(f"namespace must be a Namespace, not {type(namespace).__name__}")
        _results.data(self._call(self._lib.quorvelin_client_namespace_delete, namespace.id,
                                 namespace.revision), mutation=True)


def connect(address: str, **options: Any) -> Client:
    """Connects a :class:`Client`; the keyword options are the Client's."""
    return Client(address, **options)
