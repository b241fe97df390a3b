"""Each exception as real failures raise it: a held reply, a stopped server, a refused
size or document, a wrong key, a wrong CA."""

from __future__ import annotations

import ctypes
import itertools
import os
from typing import Any, Callable, Iterator

import pytest

import quorvelin
from conftest import Server, start_server


@pytest.fixture(scope="module")
def slow_server() -> Iterator[Server]:
    """A server that holds every reply for 1 s."""
    running = start_server("--reply-delay-us", "1000000")
    yield running
    running.stop()


def assert_carries_the_record(error: quorvelin.Error) -> None:
    assert isinstance(error.status, quorvelin.Status)
    assert isinstance(error.kind, quorvelin.Kind)
    assert isinstance(error.category, quorvelin.Category)
    assert error.text and error.text in str(error)


def test_a_held_reply_times_out_a_read_and_tells_whether_a_write_was_sent(
        connect: Callable[..., quorvelin.Client], slow_server: Server, transport: str) -> None:
    # Each first call opens the namespace, held for 1 s: a 0.5 s call ends before its own
    # request leaves, a 1.9 s one after (its request, held 1 s too, cannot be answered in
    # time, so the margin for a loaded machine all goes to the request's leaving).
    client = connect(transport, target=slow_server, timeout=0.5)
    with pytest.raises(TimeoutError) as read:
        client.get("held")
    assert type(read.value) is quorvelin.RequestTimeout
    assert read.value.category is quorvelin.Category.TIMEOUT
    assert_carries_the_record(read.value)
    # A client of its own, so that its write waits for an open of its own, held past its
    # deadline, not for the read's open that may land just in time.
    with pytest.raises(TimeoutError) as unsent:
        connect(transport, target=slow_server, timeout=0.2).set("held", b"never")
    assert type(unsent.value) is quorvelin.RequestTimeout, repr(unsent.value)
    with pytest.raises(quorvelin.OutcomeUnknown) as write:
        connect(transport, target=slow_server, timeout=1.9).set("held", b"maybe")
    assert type(write.value) is quorvelin.MutationTimeout, repr(write.value)
    assert isinstance(write.value, TimeoutError)
    assert "may or may not have taken effect" in str(write.value)
    assert "SET" in write.value.text


def test_a_stopped_server(connect: Callable[..., quorvelin.Client], transport: str) -> None:
    own = start_server()
    try:
        client = connect(transport, target=own, timeout=5, connect_timeout=5)
        client.set("before", b"stop")
    finally:
        own.stop()
    with pytest.raises(quorvelin.Error) as read:
        client.get("before")
    # Reads never report an unknown outcome; the server's end reads as a lost
    # connection, or as silence until the timeout.
    assert not isinstance(read.value, quorvelin.OutcomeUnknown)
    assert isinstance(read.value, (ConnectionError, TimeoutError)), repr(read.value)
    assert_carries_the_record(read.value)
    with pytest.raises(quorvelin.Error) as write:
        client.delete("before")
    # A write that may have left is unknown; one still waiting for the reconnect when its
    # deadline came was never sent, and times out.
    assert isinstance(write.value,
                      (quorvelin.OutcomeUnknown, ConnectionError, quorvelin.RequestTimeout)), \
        repr(write.value)
    with pytest.raises(quorvelin.InvalidArgument) as refused:
        connect(transport, target=own, connect_timeout=5)
    assert isinstance(refused.value, ValueError)


@pytest.mark.parametrize("serializer, value, error", [
    # Nested deeper than the library's 128 levels.
    ("json", b"[" * 200 + b"]" * 200, quorvelin.DataError),
    ("cbor", b"\x81" * 200 + b"\x00", quorvelin.DataError),
])
def test_a_document_the_library_refuses(client: quorvelin.Client, serializer: str,
                                        value: bytes, error: type[quorvelin.Error]) -> None:
    class Verbatim(quorvelin.Serializer):
        format = serializer

        def dumps(self, item: Any) -> bytes:
            return bytes(item)

        def loads(self, data: bytes) -> Any:
            return data

    with pytest.raises(error) as refused:
        client.set("deep", value, serializer=Verbatim())
    assert not isinstance(refused.value, quorvelin.OutcomeUnknown)
    assert_carries_the_record(refused.value)


def test_a_wrong_key_cannot_open_a_value(connect: Callable[..., quorvelin.Client],
                                         transport: str) -> None:
    right = quorvelin.Keyring({1: b"\x01" * 32}, active_key_id=1)
    wrong = quorvelin.Keyring({1: b"\x02" * 32}, active_key_id=1)
    connect(transport, keyring=right).set("sealed-for-one", b"secret")
    with pytest.raises(quorvelin.Error) as refused:
        connect(transport, keyring=wrong).get("sealed-for-one")
    assert isinstance(refused.value, (quorvelin.KeyringError, quorvelin.DataError))
    assert_carries_the_record(refused.value)


def test_an_unknown_ca_refuses_the_connect(connect: Callable[..., quorvelin.Client],
                                           server: Server, tmp_path: Any) -> None:
    other = start_server("--cert-dir", os.fspath(tmp_path))
    other.stop()
    with pytest.raises(quorvelin.InvalidArgument, match="certificate verify failed"):
        connect("quic", ca=other.ca, connect_timeout=5)
    # The CA given to one client is that client's only: the path form works beside it.
    connect("quic", ca=server.ca_path).ping()


def process_environment() -> set[bytes]:
    """The C library's environment, where a setenv by the library would show."""
    entries = ctypes.POINTER(ctypes.c_char_p).in_dll(ctypes.CDLL(None), "environ")
    found: set[bytes] = set()
    for index in itertools.count():
        entry = entries[index]
        if entry is None:
            return found
        found.add(entry)
    raise AssertionError("unreachable")


def test_a_client_ca_leaves_the_process_environment_alone(
        connect: Callable[..., quorvelin.Client], server: Server) -> None:
    before = process_environment()
    connect("quic", ca=server.ca_path).ping()
    connect("tls", ca=server.ca).ping()
    assert process_environment() == before


_AMBIGUOUS = quorvelin.Category.AMBIGUOUS_OUTCOME


@pytest.mark.parametrize("status, category, cause, mutation, expected", [
    # A deadline that cut a sent write: its cause field says so, whatever the text.
    (quorvelin.Status.OUTCOME_UNKNOWN, _AMBIGUOUS, quorvelin.Category.TIMEOUT, True,
     quorvelin.MutationTimeout),
    # Any other unknown outcome, even one whose text mentions a timeout.
    (quorvelin.Status.OUTCOME_UNKNOWN, _AMBIGUOUS, quorvelin.Category.CONNECTION, True,
     quorvelin.OutcomeUnknown),
    (quorvelin.Status.OUTCOME_UNKNOWN, _AMBIGUOUS, quorvelin.Category.CANCELED, True,
     quorvelin.OutcomeUnknown),
    # Failed, Timeout: never sent, so a plain timeout, for a write as for a read.
    (quorvelin.Status.FAILED, quorvelin.Category.TIMEOUT, quorvelin.Category.TIMEOUT, True,
     quorvelin.RequestTimeout),
    (quorvelin.Status.FAILED, quorvelin.Category.TIMEOUT, quorvelin.Category.TIMEOUT, False,
     quorvelin.RequestTimeout),
    (quorvelin.Status.REJECTED, quorvelin.Category.RESOURCE_LIMIT,
     quorvelin.Category.RESOURCE_LIMIT, True, quorvelin.ResourceLimitExceeded),
])
def test_the_exception_follows_the_records_fields(
        status: quorvelin.Status, category: quorvelin.Category, cause: quorvelin.Category,
        mutation: bool, expected: type[quorvelin.Error]) -> None:
    text = b"SET result is unknown after request transmission: operation timed out during SET"
    error = quorvelin.errors.from_record(status, quorvelin.Kind.ERROR, category, text, cause,
                                         mutation=mutation)
    assert type(error) is expected
    assert error.category == category
