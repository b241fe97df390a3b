"""The scripting-host profile of the library, for deployments built around it."""

from __future__ import annotations

from typing import Any, Optional

import cbor2

from . import _binding, _results, errors
from ._lifetime import Handle, Owner
from ._results import Record, SetOutcome
from .client import Key, check_integer_key

# The CBOR value the scripting host stores is charged for its decoded form, its re-encoded
# payload and its envelope.
MAX_VALUE_BYTES = 22_369_628


def _canonical_key(key: Any) -> bytes:
    if isinstance(key, bool) or not isinstance(key, (str, bytes, int)):
        raise TypeError(f"key must be str, bytes or int, not {type(key).__name__}")
    if isinstance(key, int):
        check_integer_key(key)
    return cbor2.dumps(key, canonical=True)


class ScriptingHostClient(Owner):
    """A client of the scripting-host profile: one fixed configuration for deployments
    that use it. Prefer :class:`quorvelin.Client` elsewhere.

    Its limits, which no argument changes:

    - QUIC only, to a numeric address (``"127.0.0.1:4433"``, ``"[::1]:4433"``): no names.
    - The server's certificate is verified for the name ``localhost`` against the system's
      trust roots; the only way to trust another CA is the process-wide ``SSL_CERT_FILE``
      (or ``SSL_CERT_DIR``), set before connecting.
    - It works in the server's namespace 1 only: on a server where another namespace was
      created first, every call fails ("server selected namespace N, expected ...").
    - Timeouts are fixed: 5 s to connect, 2 s per call. No TTL, no SET conditions.
    - Values are CBOR items (encoded by cbor2), stored unprotected and uncompressed, at
      most 22,369,628 bytes encoded; item IDs are keyed by the library build's
      ``SCRIPTING_HOST_ROOT_KEY``.
    - Failures carry no category: a failure raises :class:`quorvelin.Error` itself, a size
      limit :class:`~quorvelin.ResourceLimitExceeded` and an unknown write outcome
      :class:`~quorvelin.OutcomeUnknown`.

    Calls on one client run one at a time (the library holds the client's lock), each on
    the calling thread with the GIL released. Close it (or use ``with``) when done; a
    closed client, or one inherited across ``fork()``, raises ClientClosed at once.
    """

    def __init__(self, address: str) -> None:
        self._handle = None
        if not isinstance(address, str):
            raise TypeError(f"address must be a str, not {type(address).__name__}")
        encoded = address.encode()
        if not encoded:
            raise ValueError("address must not be empty")
        self._lib = _binding.load()
        result = self._lib.quorvelin_python_connect(encoded, len(encoded))
        pointer = self._lib.quorvelin_python_result_take_client(result)
        record = _results.from_scripting(*_binding.read_scripting_result(self._lib, result))
        if not pointer:
            raise errors.from_record(*record, mutation=False)
        self._handle = Handle(pointer, self._lib.quorvelin_python_client_free,
                              "scripting-host client")
        self.address = address

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<quorvelin.ScriptingHostClient {getattr(self, 'address', '?')} ({state})>"

    def _call(self, function: Any, *args: Any) -> Record:
        return _results.from_scripting(
            *_binding.read_scripting_result(self._lib, self._invoke(function, *args)))

    def get(self, key: Key, default: Any = None) -> Any:
        """The CBOR item stored under ``key``, or ``default`` when there is none."""
        encoded = _canonical_key(key)
        data = _results.value(self._call(self._lib.quorvelin_python_get, encoded,
                                         len(encoded)))
        return default if data is None else cbor2.loads(data)

    def set(self, key: Key, value: Any) -> SetOutcome:
        """Stores ``value`` (a CBOR item) under ``key``: CREATED or REPLACED."""
        encoded = _canonical_key(key)
        try:
            data = cbor2.dumps(value, canonical=True)
        except cbor2.CBOREncodeError as error:
            raise TypeError(f"value cannot be encoded as CBOR: {error}") from None
        if len(data) > MAX_VALUE_BYTES:
            raise errors.too_large(f"value must be at most {MAX_VALUE_BYTES} bytes as CBOR, "
                                   f"not {len(data)}")
        return _results.set_outcome(self._call(self._lib.quorvelin_python_set, encoded,
                                               len(encoded), data, len(data)))

    def delete(self, key: Key) -> bool:
        """Deletes the item under ``key``; True when there was one."""
        encoded = _canonical_key(key)
        return _results.deleted(self._call(self._lib.quorvelin_python_delete, encoded,
                                           len(encoded)))
