"""Every method of quorvelin.Client on both transports, against the test server."""

from __future__ import annotations

import math
import time
import uuid
from typing import Any, Callable

import pytest

import quorvelin
from quorvelin import SetOutcome
from quorvelin.serializers import Serializer

VALUES = [
    ("bytes", b"raw \x00\xff bytes"),
    ("json", {"name": "ada", "tags": ["a", "b"], "n": 3, "ok": True, "none": None}),
    ("cbor", {"bytes": b"\x00\x01", "n": -7, "list": [1.5, "x"]}),
]


def unique(prefix: str) -> str:
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


@pytest.mark.parametrize("serializer, value", VALUES)
def test_set_get_delete_round_trip(client: quorvelin.Client, serializer: str,
                                   value: Any) -> None:
    key = unique("item")
    assert client.get(key, serializer=serializer) is None
    assert client.get(key, "fallback", serializer=serializer) == "fallback"
    assert client.set(key, value, serializer=serializer) is SetOutcome.CREATED
    assert client.get(key, serializer=serializer) == value
    assert client.set(key, value, serializer=serializer) is SetOutcome.REPLACED
    assert client.delete(key) is True
    assert client.delete(key) is False
    assert client.get(key, serializer=serializer) is None


@pytest.mark.parametrize("key", ["text key ✓", b"\x00bytes key", 0, -5, 2**63 - 1, -(2**63)])
def test_each_key_type_names_its_own_item(client: quorvelin.Client, key: Any) -> None:
    client.delete(key)
    client.set(key, repr(key).encode())
    assert client.get(key) == repr(key).encode()
    assert client.delete(key)


def test_text_bytes_and_integer_keys_are_distinct(client: quorvelin.Client) -> None:
    client.set("7", b"text")
    client.set(b"7", b"bytes")
    client.set(7, b"integer")
    assert [client.get(k) for k in ("7", b"7", 7)] == [b"text", b"bytes", b"integer"]
    for k in ("7", b"7", 7):
        client.delete(k)


def test_set_conditions(client: quorvelin.Client) -> None:
    key = unique("condition")
    assert client.set(key, b"1", if_present=True) is SetOutcome.NOT_STORED
    assert not SetOutcome.NOT_STORED
    assert client.get(key) is None
    assert client.set(key, b"2", if_absent=True) is SetOutcome.CREATED
    assert client.set(key, b"3", if_absent=True) is SetOutcome.NOT_STORED
    assert client.set(key, b"4", if_present=True) is SetOutcome.REPLACED
    assert client.get(key) == b"4"


def test_ttl_expires_the_item_and_inf_keeps_it(client: quorvelin.Client) -> None:
    short, forever = unique("ttl"), unique("forever")
    assert client.set(short, b"soon gone", ttl=0.2) is SetOutcome.CREATED
    assert client.set(forever, b"kept", ttl=math.inf, protected=True) is SetOutcome.CREATED
    deadline = time.monotonic() + 20
    while client.get(short) is not None:
        assert time.monotonic() < deadline, "the item outlived its TTL"
        time.sleep(0.1)
    assert client.get(forever) == b"kept"
    assert client.set(forever, b"evictable", protected=False) is SetOutcome.REPLACED


def test_client_serializer_and_a_custom_hook(connect: Callable[..., quorvelin.Client],
                                             transport: str) -> None:
    class Upper(Serializer):
        format = "bytes"

        def dumps(self, value: Any) -> bytes:
            return str(value).upper().encode()

        def loads(self, data: bytes) -> Any:
            return data.decode().lower()

    client = connect(transport, serializer="json")
    key = unique("hook")
    client.set(key, [1, {"a": None}])
    assert client.get(key) == [1, {"a": None}]
    # The library stores JSON in its canonical form; as bytes it reads back as such.
    assert client.get(key, serializer="bytes") == b'[1,{"a":null}]'
    client.set(key, "MiXed", serializer=Upper())
    assert client.get(key, serializer="bytes") == b"MIXED"
    assert client.get(key, serializer=Upper()) == "mixed"


def test_ping_stats_and_connection_state(client: quorvelin.Client) -> None:
    client.ping()
    client.set(unique("stats"), b"x")
    assert client.stats()
    assert client.connection_state is quorvelin.ConnectionState.CONNECTED


def test_namespaces_open_update_delete(connect: Callable[..., quorvelin.Client],
                                       transport: str) -> None:
    name = unique("ns")
    client = connect(transport, namespace=name, default_ttl=60, allow_ttl_override=True)
    namespace = client.namespace
    assert namespace is not None
    assert (namespace.name, namespace.default_ttl, namespace.allow_ttl_override,
            namespace.eviction_protected) == (name, 60.0, True, False)
    client.set("k", b"in the namespace")

    other = connect(transport)
    assert other.get("k") is None  # the unnamed namespace holds no such item
    assert other.open_namespace(name, create=False).id == namespace.id
    assert other.get("k") == b"in the namespace"

    updated = client.update_namespace_policy(namespace, default_ttl=None,
                                             eviction_protected=True)
    assert (updated.revision, updated.default_ttl, updated.eviction_protected) == (
        namespace.revision + 1, None, True)
    with pytest.raises(quorvelin.Error):  # the old revision is stale
        client.update_namespace_policy(namespace)
    with pytest.raises(quorvelin.ServerError, match="not ?empty|NotEmpty"):
        client.delete_namespace(updated)
    assert client.delete("k")
    client.delete_namespace(updated)
    with pytest.raises(quorvelin.Error):
        connect(transport).open_namespace(name, create=False)


def test_keyring_protects_values(connect: Callable[..., quorvelin.Client],
                                 transport: str) -> None:
    keys = {1: bytes(range(32)), 2: bytes(range(1, 33))}
    sealing = connect(transport, keyring=quorvelin.Keyring(keys, active_key_id=2))
    key = unique("sealed")
    sealing.set(key, b"secret value")
    assert sealing.get(key) == b"secret value"
    # A client that holds key 2 as well reads it after a rotation to key 1.
    rotated = connect(transport, keyring=quorvelin.Keyring(keys, active_key_id=1))
    assert rotated.get(key) == b"secret value"
    assert "\\x00\\x01" not in repr(quorvelin.Keyring(keys, active_key_id=1))
