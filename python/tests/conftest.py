"""Fixtures: the test server program (QUORVELIN_TESTSERVER, or the one `./dev` built) and
clients of it, closed at the end of each test."""

from __future__ import annotations

import os
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Iterator

import pytest

import quorvelin

TRANSPORTS = ("quic", "tls")


@dataclass
class Server:
    process: subprocess.Popen[str]
    ports: dict[str, int]
    ca_path: str
    ca: bytes

    def address(self, transport: str = "quic") -> str:
        return f"localhost:{self.ports[transport]}"

    def command(self, line: str) -> str:
        """Sends a command to a server started with ``commands=True``; returns its answer."""
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        for stream in (self.process.stdin, self.process.stdout):
            if stream:
                stream.close()


def start_server(*extra: str, commands: bool = False) -> Server:
    """Starts the test server program; with ``commands`` it takes faults through
    :meth:`Server.command`."""
    program = os.environ.get("QUORVELIN_TESTSERVER")
    if not program:
        pytest.skip("QUORVELIN_TESTSERVER names no test server program")
    arguments = [program, "--tcp-port", "0", "--quic-port", "0", *extra]
    if commands:
        arguments.append("--commands")
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, text=True,
                               stdin=subprocess.PIPE if commands else None)
    assert process.stdout is not None
    fields = dict(field.split("=", 1) for field in process.stdout.readline().split())
    with open(fields["ca"], "rb") as file:
        ca = file.read()
    return Server(process, {"quic": int(fields["quic_port"]), "tcp": 0,
                            "tls": int(fields["tcp_port"])}, fields["ca"], ca)


@pytest.fixture(scope="session")
def server() -> Iterator[Server]:
    running = start_server()
    yield running
    running.stop()


@pytest.fixture(params=TRANSPORTS)
def transport(request: pytest.FixtureRequest) -> str:
    return str(request.param)


@pytest.fixture
def connect(server: Server) -> Iterator[Callable[..., quorvelin.Client]]:
    """Connects clients to the session's server (transport "quic" unless given)."""
    clients: list[quorvelin.Client] = []

    def make(transport: str = "quic", target: Server = server, **options: Any) -> \
            quorvelin.Client:
        options.setdefault("ca", target.ca)
        options.setdefault("timeout", 30)
        client = quorvelin.Client(target.address(transport), transport=transport, **options)
        clients.append(client)
        return client

    yield make
    for client in clients:
        client.close()


@pytest.fixture
def client(connect: Callable[..., quorvelin.Client], transport: str) -> quorvelin.Client:
    return connect(transport)


def slow_free(handle: Any, delay: float = 0.2) -> threading.Event:
    """Makes `handle`'s free of the client take `delay` seconds longer; the event is set once
    the client is freed."""
    free = handle._free
    freed = threading.Event()

    def slowly(pointer: int) -> None:
        time.sleep(delay)
        free(pointer)
        freed.set()

    handle._free = slowly
    return freed
