"""How values become the bytes a server stores, and back.

A serializer has a ``format``, which tells the library what the bytes are: ``"bytes"``
(stored as given), ``"json"`` (JSON text, which the library stores in its canonical form) or
``"cbor"`` (a CBOR document, checked by the library). Subclass :class:`Serializer` for a
format of your own, for example pickled objects stored as bytes.
"""

from __future__ import annotations

import json
from typing import Any, Union

import cbor2

FORMATS = ("bytes", "json", "cbor")


class Serializer:
    """Turns a value into bytes (:meth:`dumps`) and bytes back into a value (:meth:`loads`)."""

    format = "bytes"

    def dumps(self, value: Any) -> bytes:
        raise NotImplementedError

    def loads(self, data: bytes) -> Any:
        raise NotImplementedError


class BytesSerializer(Serializer):
    """Values are bytes (or another bytes-like object), stored unchanged."""

    format = "bytes"

    def dumps(self, value: Any) -> bytes:
        if isinstance(value, bytes):
            return value
        if isinstance(value, (bytearray, memoryview)):
            return bytes(value)
        raise TypeError(f"value must be bytes-like, not {type(value).__name__} "
                        "(pass serializer='json' or 'cbor' for other values)")

    def loads(self, data: bytes) -> bytes:
        return data


class JsonSerializer(Serializer):
    """Values are JSON-compatible objects (dict, list, str, int, float, bool, None)."""

    format = "json"

    def dumps(self, value: Any) -> bytes:
        try:
            return json.dumps(value, ensure_ascii=False, allow_nan=False,
                              separators=(",", ":")).encode()
        except (TypeError, ValueError) as error:
            raise TypeError(f"value is not JSON-compatible: {error}") from None

    def loads(self, data: bytes) -> Any:
        return json.loads(data)


class CborSerializer(Serializer):
    """Values are CBOR items, encoded and decoded by cbor2."""

    format = "cbor"

    def dumps(self, value: Any) -> bytes:
        try:
            return cbor2.dumps(value, canonical=True)
        except cbor2.CBOREncodeError as error:
            raise TypeError(f"value cannot be encoded as CBOR: {error}") from None

    def loads(self, data: bytes) -> Any:
        return cbor2.loads(data)


BYTES = BytesSerializer()
JSON = JsonSerializer()
CBOR = CborSerializer()
_BY_NAME = {"bytes": BYTES, "json": JSON, "cbor": CBOR}

SerializerArg = Union[str, Serializer]


def resolve(serializer: SerializerArg, argument: str = "serializer") -> Serializer:
    """A serializer from its name or itself; TypeError/ValueError name the argument."""
    if isinstance(serializer, Serializer):
        if serializer.format not in FORMATS:
            raise ValueError(f"{argument}.format must be one of {', '.join(FORMATS)}, "
                             f"not {serializer.format!r}")
        return serializer
    if isinstance(serializer, str):
        try:
            return _BY_NAME[serializer]
        except KeyError:
            raise ValueError(f"{argument} must be 'bytes', 'json', 'cbor' or a Serializer, "
                             f"not {serializer!r}") from None
    raise TypeError(f"{argument} must be a str or a Serializer, not {type(serializer).__name__}")
