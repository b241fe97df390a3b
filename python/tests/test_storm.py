"""The storm table through the Python package: a loaded client against a server whose
replies come late, that freezes, or that closes every connection right after its handshake,
keeps to a handful of connections, leaves none of them open once it is closed, and a fresh
client is answered soon after the load ends.

quorvelin.Client and quorvelin.aio run with a 20 ms timeout against replies 10 ms late and
a 1.5 s freeze; the scripting host's timeouts are fixed (2 s a call), so its replies come
2.1 s late and its server freezes for 4.5 s."""

from __future__ import annotations

import asyncio
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Iterator, NamedTuple

import pytest

import quorvelin
import quorvelin.aio
from conftest import Server, start_server

CLIENTS = ("client", "aio", "scripting_host")
FAULTS = ("slow_replies", "frozen", "accept_then_close")
ROWS = [(kind, transport, fault) for fault in FAULTS for kind in CLIENTS
        for transport in ("tls", "quic") if kind != "scripting_host" or transport == "quic"]

LOAD_WORKERS = 12
FAULT_AFTER = 0.3
# As the C++ table: about nine connects get through the back-off in 2.5 s of a fault that
# costs every connection, and about one a second after that.
HANDFUL = 12
CLIENT_OPTIONS: dict[str, Any] = {"timeout": 0.02, "connect_timeout": 1.0}


class Timing(NamedTuple):
    load: float
    reply_delay_ms: int
    freeze_ms: int


def timing_of(kind: str, fault: str) -> Timing:
    if kind != "scripting_host":
        return Timing(2.5, 10, 1500)
    return Timing(2.5 if fault == "accept_then_close" else 6.0, 2100, 4500)


@dataclass
class Figures:
    opened: int = 0
    unclosed: int = 0
    recovery: float = 0.0
    answered: int = 0
    failed: int = 0


def connection_counts(server: Server) -> tuple[int, int]:
    """Connections the server accepted so far, and of those the ones still open."""
    fields = dict(field.split("=") for field in server.command("connections").split())
    return int(fields["accepted"]), int(fields["open"])


@pytest.fixture(params=ROWS, ids=["-".join(row) for row in ROWS])
def row(request: pytest.FixtureRequest) -> tuple[str, str, str]:
    kind, transport, fault = request.param
    return str(kind), str(transport), str(fault)


@pytest.fixture
def storm_server(row: tuple[str, str, str], monkeypatch: pytest.MonkeyPatch) -> Iterator[
        Server]:
    kind, _, fault = row
    extra: tuple[str, ...] = ()
    if fault == "slow_replies" and kind != "scripting_host":
        extra = ("--reply-delay-us", str(timing_of(kind, fault).reply_delay_ms * 1000))
    running = start_server(*extra, commands=True)
    # The scripting host trusts the process's roots only.
    monkeypatch.setenv("SSL_CERT_FILE", running.ca_path)
    yield running
    running.stop()


def inflict(server: Server, kind: str, fault: str) -> None:
    time.sleep(FAULT_AFTER)
    timing = timing_of(kind, fault)
    if fault == "slow_replies" and kind == "scripting_host":
        assert server.command(f"delay {timing.reply_delay_ms}") == "ok"
    elif fault == "frozen":
        assert server.command(f"stall {timing.freeze_ms}") == "ok"
    elif fault == "accept_then_close":
        assert server.command("drop-all") == "ok"


def blocking_load(call: Callable[[int], None], workers: int, end: float,
                  figures: Figures) -> None:
    lock = threading.Lock()

    def work(worker: int) -> None:
        while time.monotonic() < end:
            try:
                call(worker)
                outcome = "answered"
            except quorvelin.Error:
                outcome = "failed"
            with lock:
                setattr(figures, outcome, getattr(figures, outcome) + 1)

    threads = [threading.Thread(target=work, args=(worker,)) for worker in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


async def aio_load(client: quorvelin.aio.Client, end: float, figures: Figures) -> None:
    async def work(worker: int) -> None:
        key = f"key {worker}"
        while time.monotonic() < end:
            for call in (client.set(key, b"v" * 500), client.get(key)):
                try:
                    await call
                    figures.answered += 1
                except quorvelin.Error:
                    figures.failed += 1

    await asyncio.gather(*(work(worker) for worker in range(LOAD_WORKERS)))


def load(kind: str, server: Server, transport: str, end: float, figures: Figures) -> None:
    """Keeps one client of `kind` busy until `end`, then closes it."""
    address = server.address(transport)
    if kind == "client":
        with quorvelin.Client(address, transport=transport, ca=server.ca,
                              **CLIENT_OPTIONS) as client:
            def call(worker: int) -> None:
                client.set(f"key {worker}", b"v" * 500)
                client.get(f"key {worker}")
            blocking_load(call, LOAD_WORKERS, end, figures)
    elif kind == "aio":
        async def run() -> None:
            async with quorvelin.aio.connect(address, transport=transport, ca=server.ca,
                                             **CLIENT_OPTIONS) as client:
                await aio_load(client, end, figures)
        asyncio.run(run())
    else:
        # Its calls run one at a time: one thread keeps it busy.
        with quorvelin.ScriptingHostClient(f"127.0.0.1:{server.ports['quic']}") as host:
            def host_call(worker: int) -> None:
                host.set("k", {"a": 1})
                host.get("k")
            blocking_load(host_call, 1, end, figures)


def fresh_client_answers(kind: str, server: Server, transport: str) -> bool:
    try:
        if kind == "client":
            with quorvelin.Client(server.address(transport), transport=transport,
                                  ca=server.ca, **CLIENT_OPTIONS) as client:
                client.ping()
        elif kind == "aio":
            async def ping() -> None:
                async with quorvelin.aio.connect(server.address(transport),
                                                 transport=transport, ca=server.ca,
                                                 **CLIENT_OPTIONS) as client:
                    await client.ping()
            asyncio.run(ping())
        else:
            with quorvelin.ScriptingHostClient(f"127.0.0.1:{server.ports['quic']}") as host:
                host.get("k")
    except quorvelin.Error:
        return False
    return True


def test_a_handful_of_connections_all_closed_and_a_quick_recovery(
        row: tuple[str, str, str], storm_server: Server) -> None:
    kind, transport, fault = row
    figures = Figures()
    fault_thread = threading.Thread(target=inflict, args=(storm_server, kind, fault))
    end = time.monotonic() + timing_of(kind, fault).load
    fault_thread.start()
    load(kind, storm_server, transport, end, figures)
    fault_thread.join()
    ended = time.monotonic()
    figures.opened, _ = connection_counts(storm_server)
    assert storm_server.command("clear") == "ok"

    give_up = time.monotonic() + 30
    while not fresh_client_answers(kind, storm_server, transport):
        assert time.monotonic() < give_up, "no fresh client was answered"
    figures.recovery = time.monotonic() - ended

    # Closes may still be on their way; a frozen QUIC server's stray connection of resent
    # Initials ends at its handshake limit (2 s).
    give_up = time.monotonic() + 3
    while connection_counts(storm_server)[1] > 0 and time.monotonic() < give_up:
        time.sleep(0.05)
    figures.unclosed = connection_counts(storm_server)[1]

    print(f"python storm {'-'.join(row):<36} connections {figures.opened:>4}  "
          f"unclosed {figures.unclosed:>4}  fresh client answered after "
          f"{figures.recovery * 1000:>5.0f} ms  answered {figures.answered:>6}  "
          f"failed {figures.failed:>6}")
    assert figures.unclosed == 0
    # The target is one second; the bound leaves room for a loaded machine.
    assert figures.recovery < 3
    assert figures.opened <= HANDFUL
