"""Fixtures: the test server program (QUORVELIN_TESTSERVER, or the one `./dev` built) and
clients of it, closed at the end of each test."""

from __future__ import annotations

import os
import subprocess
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

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        if self.process.stdout:
            self.process.stdout.close()


def start_server(*extra: str) -> Server:
    program = os.environ.get("QUORVELIN_TESTSERVER")
    if not program:
        pytest.skip("QUORVELIN_TESTSERVER names no test server program")
    process = subprocess.Popen([program, "--tcp-port", "0", "--quic-port", "0", *extra],
                               stdout=subprocess.PIPE, text=True)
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
