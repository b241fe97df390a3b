"""The asyncio client against the test server: every call, many in flight, cancellation,
close and the loop's end with calls pending, and the exceptions of real failures."""

from __future__ import annotations

import asyncio
import math
import time
from typing import Any, AsyncIterator, Awaitable, Callable, Iterator

import pytest
import pytest_asyncio

import quorvelin
import quorvelin.aio
from conftest import Server, slow_free, start_server

pytestmark = pytest.mark.asyncio

Connect = Callable[..., Awaitable[quorvelin.aio.Client]]


@pytest.fixture
def held_server() -> Iterator[Server]:
    """A server of the test's own that holds every reply for 2 s."""
    running = start_server("--reply-delay-us", "2000000")
    yield running
    running.stop()


@pytest_asyncio.fixture
async def connect(server: Server) -> AsyncIterator[Connect]:
    """Connects asyncio clients (to the session's server unless given), closed at the end."""
    clients: list[quorvelin.aio.Client] = []

    async def make(transport: str = "quic", target: Server = server,
                   **options: Any) -> quorvelin.aio.Client:
        options.setdefault("ca", target.ca)
        options.setdefault("timeout", 30)
        client = await quorvelin.aio.connect(target.address(transport), transport=transport,
                                             **options)
        clients.append(client)
        return client

    yield make
    for client in clients:
        await client.close()


async def started(coroutine: Awaitable[Any]) -> asyncio.Task[Any]:
    """A task that has run up to its first wait: its request is with the library."""
    task = asyncio.ensure_future(coroutine)
    await asyncio.sleep(0)
    return task


async def test_every_call(connect: Connect, transport: str) -> None:
    client = await connect(transport)
    await client.ping()
    key = f"aio-{transport}"
    await client.delete(key)
    assert await client.get(key) is None
    assert await client.get(key, b"default") == b"default"
    assert await client.set(key, b"one", ttl=60) is quorvelin.SetOutcome.CREATED
    assert await client.set(key, b"two", if_absent=True) is quorvelin.SetOutcome.NOT_STORED
    assert await client.set(key, b"two", if_present=True, ttl=math.inf) is \
        quorvelin.SetOutcome.REPLACED
    assert await client.get(key) == b"two"
    assert await client.set(key, {"n": [1, 2]}, serializer="json") is \
        quorvelin.SetOutcome.REPLACED
    assert await client.get(key, serializer="json") == {"n": [1, 2]}
    assert await client.delete(key) is True
    assert await client.delete(key) is False
    assert isinstance(await client.stats(), (dict, bytes))

    namespace = await client.open_namespace(f"aio-ns-{transport}", default_ttl=120)
    assert client.namespace == namespace and namespace.default_ttl == 120
    updated = await client.update_namespace_policy(namespace, default_ttl=None)
    assert updated.default_ttl is None and updated.revision > namespace.revision
    assert await client.set(key, b"in the namespace") is quorvelin.SetOutcome.CREATED
    assert await client.delete(key) is True
    await client.delete_namespace(updated)
    assert "quorvelin.aio.Client" in repr(client)


async def test_many_calls_in_flight_each_get_their_own_answer(connect: Connect,
                                                              transport: str) -> None:
    client = await connect(transport, serializer="json")
    keys = [f"flight-{transport}-{n}" for n in range(300)]
    outcomes = await asyncio.gather(*(client.set(key, {"n": n})
                                      for n, key in enumerate(keys)))
    assert all(outcomes)
    values = await asyncio.gather(*(client.get(key) for key in keys))
    assert values == [{"n": n} for n in range(len(keys))]
    assert await asyncio.gather(*(client.delete(key) for key in keys)) == [True] * len(keys)


async def test_pipelined_tls_answers_each_call_its_own(connect: Connect) -> None:
    client = await connect("tls", serializer="json", pipelining=True)
    assert client.pipelining
    keys = [f"pipelined-{n}" for n in range(300)]
    assert all(await asyncio.gather(*(client.set(key, {"n": n})
                                      for n, key in enumerate(keys))))
    values = await asyncio.gather(*(client.get(key) for key in keys))
    assert values == [{"n": n} for n in range(len(keys))]
    assert await asyncio.gather(*(client.delete(key) for key in keys)) == [True] * len(keys)
    with pytest.raises(ValueError, match="pipelining applies to transport='tls' only"):
        await connect("quic", pipelining=True)
    with pytest.raises(TypeError, match="pipelining must be True or False"):
        await connect("tls", pipelining=1)


async def test_gathered_calls_never_stall_the_loop(connect: Connect) -> None:
    # Over TLS the worker runs asynchronous requests one at a time, so 500 calls with replies
    # 10 ms late keep the library's 64-job queue full for seconds: the calls beyond it wait
    # their turn without blocking the loop.
    own = start_server("--reply-delay-us", "10000")
    try:
        client = await connect("tls", target=own)
        assert await client.set("stall-0", b"stored") is not quorvelin.SetOutcome.NOT_STORED
        loop = asyncio.get_running_loop()
        longest = 0.0
        running = True

        async def ticker() -> None:
            nonlocal longest
            last = loop.time()
            while running:
                await asyncio.sleep(0.001)
                now = loop.time()
                longest = max(longest, now - last - 0.001)
                last = now

        ticking = asyncio.create_task(ticker())
        await asyncio.sleep(0.01)
        answers = await asyncio.gather(*(client.get(f"stall-{n}", n) for n in range(500)))
        running = False
        await ticking
        await client.delete("stall-0")
    finally:
        own.stop()
    assert answers == [b"stored", *range(1, 500)]
    print(f"longest loop stall: {longest * 1000:.1f} ms")
    # The goal is 20 ms; an idle loop on a loaded machine under ASan already misses its 1 ms
    # ticks by 30 ms and more, so the bound here only has to tell that from a loop blocked
    # while the queue is full, which stalls for seconds.
    assert longest < 0.250, f"the loop stalled for {longest * 1000:.1f} ms"


async def test_a_call_that_finds_no_room_in_time_times_out_unsent(connect: Connect,
                                                                  held_server: Server) -> None:
    client = await connect("tls", target=held_server, timeout=0.5)
    started_at = time.monotonic()
    outcomes = await asyncio.gather(*(client.set(f"room-{n}", b"v") for n in range(150)),
                                    return_exceptions=True)
    assert time.monotonic() - started_at < 10
    assert all(isinstance(outcome, TimeoutError) for outcome in outcomes), outcomes
    unsent = [outcome for outcome in outcomes if isinstance(outcome, quorvelin.Error)
              and "no room" in outcome.text]
    assert unsent and all(type(outcome) is quorvelin.RequestTimeout for outcome in unsent)
    # A write that waited for room and is canceled was never sent: a plain CancelledError.
    blocked = [asyncio.ensure_future(client.set(f"room-{n}", b"v")) for n in range(100)]
    await asyncio.sleep(0.05)
    blocked[-1].cancel()
    with pytest.raises(asyncio.CancelledError) as canceled:
        await blocked[-1]
    assert canceled.value.__cause__ is None
    await asyncio.gather(*blocked[:-1], return_exceptions=True)


async def test_every_close_returns_once_the_client_is_freed(connect: Connect) -> None:
    client = await connect()
    handle = client._blocking._handle
    assert handle is not None
    freed = slow_free(handle)

    async def close() -> bool:
        await client.close()
        return freed.is_set()

    assert list(await asyncio.gather(close(), close(), close())) == [True, True, True]


async def test_the_async_context_manager_closes(server: Server) -> None:
    async with quorvelin.aio.connect(server.address(), ca=server.ca) as client:
        await client.set("aio-with", b"x")
        assert not client.closed
    assert client.closed
    with pytest.raises(quorvelin.ClientClosed):
        await client.get("aio-with")
    await client.close()  # twice is fine


@pytest.mark.parametrize("call, argument, error", [
    (lambda c: c.get(b"k", serializer="xml"), "serializer", ValueError),
    (lambda c: c.set("k", "text"), "bytes", TypeError),
    (lambda c: c.set("k", b"v", ttl=-1), "ttl", ValueError),
    (lambda c: c.delete(1.5), "key", TypeError),
])
async def test_bad_arguments_are_refused_before_submit(
        connect: Connect, call: Callable[[quorvelin.aio.Client], Awaitable[Any]],
        argument: str, error: type[Exception]) -> None:
    client = await connect()
    with pytest.raises(error, match=argument):
        await call(client)
    await client.ping()


async def test_a_value_the_library_refuses_settles_at_submit(connect: Connect) -> None:
    class Verbatim(quorvelin.Serializer):
        format = "json"

        def dumps(self, item: Any) -> bytes:
            return bytes(item)

        def loads(self, data: bytes) -> Any:
            return data

    client = await connect()
    with pytest.raises(quorvelin.DataError):
        await client.set("deep", b"[" * 200 + b"]" * 200, serializer=Verbatim())


async def test_canceling_a_read_just_cancels(connect: Connect, held_server: Server) -> None:
    client = await connect(target=held_server, timeout=1)
    task = await started(client.get("held"))
    task.cancel()
    with pytest.raises(asyncio.CancelledError) as canceled:
        await task
    assert canceled.value.__cause__ is None


@pytest.mark.parametrize("write", [
    lambda c: c.set("held", b"maybe"),
    lambda c: c.delete("held"),
])
async def test_canceling_a_write_carries_its_unknown_outcome(
        connect: Connect, held_server: Server,
        write: Callable[[quorvelin.aio.Client], Awaitable[Any]]) -> None:
    client = await connect(target=held_server, timeout=1)
    task = await started(write(client))
    await asyncio.sleep(0.3)  # sent, its reply held
    task.cancel("enough")
    with pytest.raises(asyncio.CancelledError) as canceled:
        await task
    assert canceled.value.args == ("enough",)
    assert isinstance(canceled.value.__cause__, quorvelin.OutcomeUnknown)
    # A deadline on the task chains the same under its TimeoutError.
    with pytest.raises(TimeoutError) as late:
        async with asyncio.timeout(0.2):
            await write(client)
    assert isinstance(late.value.__cause__, asyncio.CancelledError)
    assert isinstance(late.value.__cause__.__cause__, quorvelin.OutcomeUnknown)


async def test_close_ends_every_pending_call(connect: Connect, held_server: Server) -> None:
    client = await connect(target=held_server, timeout=1)
    # The test server holds replies one after another: a few pending calls say it all.
    reads = [await started(client.get(f"pending-{n}")) for n in range(3)]
    writes = [await started(client.set(f"pending-{n}", b"v")) for n in range(3)]
    await asyncio.sleep(0.3)  # sent, their replies held
    began = time.monotonic()
    closing = asyncio.ensure_future(client.close())
    await asyncio.sleep(0)
    with pytest.raises(quorvelin.ClientClosed):  # while the library frees the client
        await client.ping()
    await closing
    for read in reads:
        with pytest.raises(quorvelin.ClientClosed):
            await read
    for write in writes:
        with pytest.raises(quorvelin.OutcomeUnknown, match="closed"):
            await write
    # The held replies end by their own deadline at most; nothing waits past it.
    assert time.monotonic() - began < 30
    with pytest.raises(quorvelin.ClientClosed):
        await client.ping()


@pytest.mark.filterwarnings("ignore::pytest.PytestWarning")
def test_the_loop_ending_with_calls_pending(held_server: Server) -> None:
    ended: list[BaseException] = []

    async def wait(call: Awaitable[Any]) -> None:
        try:
            await call
        except BaseException as error:
            ended.append(error)
            raise

    async def leave_pending() -> quorvelin.aio.Client:
        client = await quorvelin.aio.connect(held_server.address(), ca=held_server.ca,
                                             timeout=1)
        for n in range(2):
            asyncio.ensure_future(wait(client.get(f"left-{n}")))
            asyncio.ensure_future(wait(client.set(f"left-{n}", b"v")))
        await asyncio.sleep(0.3)  # sent, their replies held
        return client

    client = asyncio.run(leave_pending())
    assert len(ended) == 4 and all(isinstance(e, asyncio.CancelledError) for e in ended)
    assert sum(isinstance(e.__cause__, quorvelin.OutcomeUnknown) for e in ended) == 2

    async def elsewhere() -> None:
        with pytest.raises(RuntimeError, match="another event loop"):
            await client.ping()
        await client.close()

    asyncio.run(elsewhere())
    assert client.closed


async def test_a_held_reply_times_out(connect: Connect, held_server: Server,
                                      transport: str) -> None:
    # The first call opens the namespace, held for 2 s: a 0.5 s call ends before its own
    # request leaves, a 3 s one after.
    client = await connect(transport, target=held_server, timeout=0.5)
    with pytest.raises(quorvelin.Error, match="timed out") as read:
        await client.get("held")
    assert type(read.value) is quorvelin.RequestTimeout
    with pytest.raises(quorvelin.RequestTimeout) as unsent:
        await client.set("held", b"never")
    assert not isinstance(unsent.value, quorvelin.OutcomeUnknown)
    late = await connect(transport, target=held_server, timeout=3)
    with pytest.raises(quorvelin.MutationTimeout, match="timed out"):
        await late.set("held", b"maybe")


async def test_a_stopped_server(connect: Connect) -> None:
    own = start_server()
    try:
        client = await connect(target=own, timeout=2, connect_timeout=2)
        await client.set("before", b"stop")
    finally:
        own.stop()
    with pytest.raises(quorvelin.Error) as read:
        await client.get("before")
    assert not isinstance(read.value, quorvelin.OutcomeUnknown)
    assert isinstance(read.value, (ConnectionError, TimeoutError)), repr(read.value)
    with pytest.raises(quorvelin.Error) as write:
        await client.delete("before")
    # A write that may have left is unknown; one still waiting for the reconnect when its
    # deadline came was never sent, and times out.
    assert isinstance(write.value,
                      (quorvelin.OutcomeUnknown, ConnectionError, quorvelin.RequestTimeout)), \
        repr(write.value)
    with pytest.raises(quorvelin.InvalidArgument):
        await connect(target=own, connect_timeout=2)
