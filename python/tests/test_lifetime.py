"""Close, use after close, fork, and one client shared by threads."""

from __future__ import annotations

import os
import threading
import time
import warnings
from typing import Any, Callable

import pytest

import quorvelin
from conftest import slow_free

# Every call a client offers, with arguments that would succeed on an open client.
CALLS: list[tuple[str, Callable[[quorvelin.Client], Any]]] = [
    ("get", lambda c: c.get("k")),
    ("set", lambda c: c.set("k", b"v")),
    ("delete", lambda c: c.delete("k")),
    ("ping", lambda c: c.ping()),
    ("stats", lambda c: c.stats()),
    ("open_namespace", lambda c: c.open_namespace("lifetime")),
]


def test_close_is_idempotent_and_every_call_after_it_raises_at_once(
        connect: Callable[..., quorvelin.Client], transport: str) -> None:
    with connect(transport, timeout=60) as client:
        client.set("k", b"v")
    assert client.closed
    client.close()
    for name, call in CALLS:
        started = time.monotonic()
        with pytest.raises(quorvelin.ClientClosed, match="closed") as closed:
            call(client)
        assert time.monotonic() - started < 5, name
        assert closed.value.category is quorvelin.Category.CLOSED
    assert client.connection_state is quorvelin.ConnectionState.CLOSED


def _in_child(client: quorvelin.Client) -> int:
    """Exit status of a forked child that uses `client`: 0 when every call raised
    ClientClosed, with a text that says why, within 10 s."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            started = time.monotonic()
            for _, call in CALLS:
                try:
                    call(client)
                except quorvelin.ClientClosed as error:
                    if "process" not in str(error) and "fork" not in str(error):
                        raise
                else:
                    raise AssertionError("a call in the child succeeded")
            client.close()
            status = 0 if time.monotonic() - started < 10 else 2
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def test_a_forked_child_fails_at_once_and_the_parent_goes_on(
        connect: Callable[..., quorvelin.Client], transport: str) -> None:
    # A timeout far beyond the child's bound: a child that waited on the parent's worker
    # would show.
    client = connect(transport, timeout=60)
    client.set("fork", b"parent's")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        assert _in_child(client) == 0
    assert client.get("fork") == b"parent's"
    assert not client.closed


def test_eight_threads_share_one_client(client: quorvelin.Client) -> None:
    errors: list[BaseException] = []

    def work(thread: int) -> None:
        try:
            for i in range(25):
                key = f"thread-{thread}-{i}"
                client.set(key, key.encode())
                assert client.get(key) == key.encode()
                assert client.delete(key)
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def test_close_waits_for_calls_in_flight(connect: Callable[..., quorvelin.Client]) -> None:
    client = connect("quic")
    stop = threading.Event()
    outcomes: list[str] = []

    def caller() -> None:
        while not stop.is_set():
            try:
                client.get("busy")
            except quorvelin.ClientClosed:
                outcomes.append("closed")
                return
        outcomes.append("stopped")

    threads = [threading.Thread(target=caller) for _ in range(4)]
    for thread in threads:
        thread.start()
    time.sleep(0.2)
    client.close()
    stop.set()
    for thread in threads:
        thread.join(timeout=60)
    assert outcomes.count("closed") + outcomes.count("stopped") == 4


def test_every_close_returns_once_the_client_is_freed(
        connect: Callable[..., quorvelin.Client]) -> None:
    client = connect("quic")
    handle = client._handle
    assert handle is not None
    freed = slow_free(handle)
    together = threading.Barrier(4)
    seen: list[bool] = []

    def closer() -> None:
        together.wait()
        client.close()
        seen.append(freed.is_set())

    threads = [threading.Thread(target=closer) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert seen == [True] * 4
