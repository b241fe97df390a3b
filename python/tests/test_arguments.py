"""Bad arguments are refused before they reach the library, with TypeError or ValueError
naming the argument; the client stays usable. Also the largest documented key and value."""

from __future__ import annotations

import math
from typing import Any, Callable

import pytest

import quorvelin
from conftest import Server
from quorvelin import Status
from quorvelin._binding import Operation
from quorvelin.client import MAX_KEY_BYTES, MAX_VALUE_BYTES

CONNECT_REFUSALS = [
    ({"address": b"localhost:1"}, TypeError, "address"),
    ({"address": ""}, ValueError, "address"),
    ({"transport": "udp"}, ValueError, "transport"),
    ({"transport": 0}, TypeError, "transport"),
    ({"timeout": -1}, ValueError, "timeout"),
    ({"timeout": 0}, ValueError, "timeout"),
    ({"timeout": math.nan}, ValueError, "timeout"),
    ({"timeout": "5"}, TypeError, "timeout"),
    ({"connect_timeout": math.inf}, ValueError, "connect_timeout"),
    ({"ca": 5}, TypeError, "ca"),
    ({"ca": b""}, ValueError, "ca"),
    # Read before connecting: the error of reading it, not a failed connect.
    ({"ca": "/nonexistent/ca.pem"}, FileNotFoundError, "ca.pem"),
    ({"server_name": b"localhost"}, TypeError, "server_name"),
    ({"namespace": ""}, ValueError, "namespace"),
    ({"namespace": "n", "default_ttl": -3}, ValueError, "default_ttl"),
    ({"namespace": "n", "eviction_protected": 1}, TypeError, "eviction_protected"),
    ({"serializer": "pickle"}, ValueError, "serializer"),
    ({"serializer": str}, TypeError, "serializer"),
    ({"retries": -1}, ValueError, "retries"),
    ({"max_in_flight": 1.5}, TypeError, "max_in_flight"),
    ({"keyring": {1: b"k"}}, TypeError, "keyring"),
    ({"keyring": quorvelin.Keyring({1: b"short"}, active_key_id=1)}, ValueError, "keyring"),
    ({"keyring": quorvelin.Keyring({1: bytes(32)}, active_key_id=2)}, ValueError,
     "active_key_id"),
    ({"keyring": quorvelin.Keyring({1: bytes(32)}, 1, profile="fast")}, ValueError,
     "profile"),
]


@pytest.mark.parametrize("options, error, argument", CONNECT_REFUSALS)
def test_connect_refusals(server: Server, options: dict[str, Any], error: type[Exception],
                          argument: str) -> None:
    arguments = {"address": server.address(), "ca": server.ca, **options}
    with pytest.raises(error, match=argument):
        quorvelin.connect(**arguments)


CALL_REFUSALS: list[tuple[Callable[[Any], Any], type[Exception], str]] = [
    (lambda c: c.get(1.5), TypeError, "key"),
    (lambda c: c.get(True), TypeError, "key"),
    (lambda c: c.get(2**63), ValueError, "key"),
    (lambda c: c.get("k" * (MAX_KEY_BYTES + 1)), quorvelin.ResourceLimitExceeded, "key"),
    (lambda c: c.get("k", serializer="xml"), ValueError, "serializer"),
    (lambda c: c.set("k", "text, not bytes"), TypeError, "value"),
    (lambda c: c.set("k", {1j}, serializer="json"), TypeError, "value"),
    (lambda c: c.set("k", b""), ValueError, "value"),
    (lambda c: c.set("k", b"v", ttl=-1), ValueError, "ttl"),
    (lambda c: c.set("k", b"v", ttl="1"), TypeError, "ttl"),
    (lambda c: c.set("k", b"v", if_absent=True, if_present=True), ValueError, "if_absent"),
    (lambda c: c.set("k", b"v", if_absent=1), TypeError, "if_absent"),
    (lambda c: c.set("k", b"v", protected="yes"), TypeError, "protected"),
    (lambda c: c.set("k", b"\x00" * (MAX_VALUE_BYTES["bytes"] + 1)),
     quorvelin.ResourceLimitExceeded, "value"),
    (lambda c: c.open_namespace(b"name"), TypeError, "name"),
    (lambda c: c.update_namespace_policy("name"), TypeError, "namespace"),
    (lambda c: c.delete_namespace(7), TypeError, "namespace"),
]


@pytest.mark.parametrize("call, error, argument", CALL_REFUSALS)
def test_call_refusals_leave_the_client_usable(client: quorvelin.Client, call: Any,
                                               error: type[Exception], argument: str) -> None:
    with pytest.raises(error, match=argument):
        call(client)
    client.ping()


def test_the_largest_documented_value(connect: Callable[..., quorvelin.Client]) -> None:
    client = connect("quic", timeout=120)
    for serializer in ("bytes", "json", "cbor"):
        limit = MAX_VALUE_BYTES[serializer]
        if serializer == "bytes":
            value: Any = b"\xa5" * limit
        elif serializer == "json":
            value = "j" * (limit - 2)  # the quotes make up the rest
        else:
            value = b"\xc3" * (limit - 5)  # a byte string's 5-byte head
        key = f"L{serializer[0]}"  # the limits hold under keys of up to 4 bytes
        assert client.set(key, value, serializer=serializer)
        assert client.get(key, serializer=serializer) == value
        client.delete(key)


def test_the_largest_key_is_taken_and_one_byte_more_is_refused_by_both_sides(
        connect: Callable[..., quorvelin.Client]) -> None:
    client = connect("quic")
    keys: list[tuple[quorvelin.client.Key, quorvelin.client.Key, int]] = [
        ("k" * MAX_KEY_BYTES, "k" * (MAX_KEY_BYTES + 1), 0),
        (b"\xff" * MAX_KEY_BYTES, b"\xff" * (MAX_KEY_BYTES + 1), 1),
    ]
    for key, longer, spec in keys:
        assert client.set(key, b"largest")
        assert client.get(key) == b"largest"
        assert client.delete(key) is True
        with pytest.raises(quorvelin.ResourceLimitExceeded, match="key must be at most"):
            client.get(longer)
        # Past the package's check the library draws the same line.
        encoded = longer.encode() if isinstance(longer, str) else bytes(longer)
        status, kind, category, data, _ = client._execute(
            (int(Operation.GET), spec, encoded, len(encoded), None, 0, 0, 0))
        assert status == Status.FAILED, data
        assert data.endswith(b"key input is too large: 1048577 bytes exceeds 1048576")
