"""The idle table: against a server that ends connections idle for IDLE_TIMEOUT_MS (on QUIC
through its max_idle_timeout transport parameter, silently; on TLS over TCP with
close_notify and a FIN), a SET after a pause shorter than that, just past it and well past
it succeeds promptly, through every Python interface. A write on a connection the server
had dropped would take the idle timeout or the request timeout, and end ambiguous."""

from __future__ import annotations

import asyncio
import time
from typing import Iterator

import pytest

import quorvelin
import quorvelin.aio
from conftest import Server, start_server

IDLE_TIMEOUT_MS = 500
# Seconds; far below the request timeout, which a write on a dropped connection would wait
# for. Past the idle timeout the write reconnects first, and under ASan on a loaded machine
# that handshake alone has taken a third of a second.
DEFINITE_WITHIN = 1.0

PAUSES = {"shorter": 0.15, "just past": 0.65, "well past": 1.5}

CELLS = [
    ("scripting host", "quic"),
    ("sync", "quic"),
    ("sync", "tls"),
    ("asyncio", "quic"),
    ("asyncio", "tls"),
]


@pytest.fixture(scope="module")
def idle_server() -> Iterator[Server]:
    running = start_server("--idle-timeout-ms", str(IDLE_TIMEOUT_MS))
    yield running
    running.stop()


def scripting_host_write(server: Server, pause: float) -> float:
    with quorvelin.ScriptingHostClient(f"127.0.0.1:{server.ports['quic']}") as client:
        client.set("idle", 1)
        time.sleep(pause)
        start = time.monotonic()
        assert client.set("idle", 2) is quorvelin.SetOutcome.REPLACED
        return time.monotonic() - start


def sync_write(server: Server, transport: str, pause: float) -> float:
    with quorvelin.Client(server.address(transport), transport=transport, ca=server.ca,
                          timeout=5) as client:
        client.set("idle", b"1")
        time.sleep(pause)
        start = time.monotonic()
        assert client.set("idle", b"2") is quorvelin.SetOutcome.REPLACED
        return time.monotonic() - start


async def async_write(server: Server, transport: str, pause: float) -> float:
    async with quorvelin.aio.connect(server.address(transport), transport=transport,
                                     ca=server.ca, timeout=5) as client:
        await client.set("idle", b"1")
        await asyncio.sleep(pause)
        start = time.monotonic()
        assert await client.set("idle", b"2") is quorvelin.SetOutcome.REPLACED
        return time.monotonic() - start


@pytest.mark.parametrize("pause", PAUSES.values(), ids=PAUSES.keys())
@pytest.mark.parametrize("interface, transport", CELLS)
def test_a_write_after_an_idle_pause_is_definite_and_prompt(
        idle_server: Server, monkeypatch: pytest.MonkeyPatch, interface: str, transport: str,
        pause: float) -> None:
    if interface == "scripting host":
        # The profile trusts only the process's roots.
        monkeypatch.setenv("SSL_CERT_FILE", idle_server.ca_path)
        elapsed = scripting_host_write(idle_server, pause)
    elif interface == "sync":
        elapsed = sync_write(idle_server, transport, pause)
    else:
        elapsed = asyncio.run(async_write(idle_server, transport, pause))
    assert elapsed < DEFINITE_WITHIN
