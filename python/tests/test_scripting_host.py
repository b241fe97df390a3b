"""The scripting-host profile through quorvelin.ScriptingHostClient, against a fresh test
server (its namespace 1 must be the unnamed one, so nothing else uses that server)."""

from __future__ import annotations

from typing import Iterator

import pytest

import quorvelin
from conftest import Server, start_server
from quorvelin.scripting import MAX_VALUE_BYTES


@pytest.fixture(scope="module")
def host_server() -> Iterator[Server]:
    running = start_server()
    yield running
    running.stop()


@pytest.fixture
def host(host_server: Server, monkeypatch: pytest.MonkeyPatch) -> Iterator[
        quorvelin.ScriptingHostClient]:
    # The profile trusts only the process's roots: the one way to give it a CA.
    monkeypatch.setenv("SSL_CERT_FILE", host_server.ca_path)
    with quorvelin.ScriptingHostClient(f"127.0.0.1:{host_server.ports['quic']}") as client:
        yield client


def test_cbor_items_round_trip(host: quorvelin.ScriptingHostClient) -> None:
    value = {"list": [1, 2.5, "three"], "bytes": b"\x00\xff", "nested": {"none": None}}
    assert host.get("item") is None
    assert host.set("item", value) is quorvelin.SetOutcome.CREATED
    assert host.get("item") == value
    assert host.set("item", 7) is quorvelin.SetOutcome.REPLACED
    assert host.get(b"item", "default") == "default"
    assert host.delete("item") is True
    assert host.delete("item") is False


def test_refusals_and_lifetime(host: quorvelin.ScriptingHostClient) -> None:
    with pytest.raises(TypeError, match="key"):
        host.get(1.5)  # type: ignore[arg-type]
    with pytest.raises(quorvelin.ResourceLimitExceeded, match="value must be at most") as big:
        host.set("big", b"\x00" * MAX_VALUE_BYTES)
    assert isinstance(big.value, ValueError)
    assert big.value.category is quorvelin.Category.RESOURCE_LIMIT
    with pytest.raises(TypeError, match="value"):
        host.set("odd", object())
    host.close()
    host.close()
    with pytest.raises(quorvelin.ClientClosed):
        host.get("item")


def test_a_name_is_refused_by_the_profile(host_server: Server) -> None:
    with pytest.raises(quorvelin.Error, match="invalid socket address"):
        quorvelin.ScriptingHostClient(f"localhost:{host_server.ports['quic']}")
