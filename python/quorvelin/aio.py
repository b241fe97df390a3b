"""The asyncio client: the same calls as :class:`quorvelin.Client`, awaitable.

    import quorvelin.aio

    async with quorvelin.aio.connect("cache.example:4433", ca="ca.pem") as cache:
        await cache.set("greeting", b"hello", ttl=60)
        await cache.get("greeting")         # b"hello"

Requests go to the library's worker without waiting, and settle there; the event loop waits
on the client's completion descriptor (``loop.add_reader``), so no thread waits per request
and nothing polls. Any number of calls may be in flight together (``asyncio.gather``,
tasks): while the client's queue in the library is full, further calls wait their turn
without blocking the loop, each at most for its timeout (then
:class:`~quorvelin.RequestTimeout`; nothing was sent).

Cancellation: canceling the task that awaits a call cancels the request. A read then just
raises :class:`asyncio.CancelledError`, and so does a write still waiting for room or still
queued in the library. Once the library's worker has taken a write, it may have been sent:
its cancel raises a ``CancelledError`` that carries an :class:`~quorvelin.OutcomeUnknown` as
its ``__cause__`` (``asyncio.timeout`` chains that ``CancelledError`` under its
``TimeoutError`` in turn), and so does one that had settled just before the cancel: a caller
who needs to know reads the item back.

Closing the client (``await client.close()``, or leaving ``async with``) with calls pending
ends each of them at once: a read raises :class:`~quorvelin.ClientClosed`, a write
:class:`~quorvelin.OutcomeUnknown`. When the loop ends first (``asyncio.run`` cancels the
tasks it leaves), each pending call ends canceled as above.
"""

from __future__ import annotations

import asyncio
import collections
import functools
import itertools
from typing import Any, Callable, Generator, NamedTuple, Optional, Self, Union

from . import _binding, errors
from ._binding import Category, Kind, RequestState, Status, WatchResult
from ._results import Record, SetOutcome
from .client import (Client as _BlockingClient, Key, Namespace, Prepared, PING, STATS, _T,
                     prepare_delete, prepare_get, prepare_set)
from .serializers import SerializerArg

__all__ = ["Client", "connect"]

# Completions taken per call: the loop's work per wake stays bounded, and a full batch
# means there may be more.
_BATCH = 64
# How soon calls waiting for room try again when none of this client's own requests settles
# meanwhile (another thread's jobs may hold the queue).
_ROOM_RETRY = 0.005

# A request the library took (its handle), or the record of one it answered at once.
_Started = Union[int, Record]


class _Waiter(NamedTuple):
    """A call waiting for room on the library's queue: its arguments, and the future that
    gets what submitting them started."""

    args: tuple[Any, ...]
    started: asyncio.Future[_Started]


class Client:
    """A connection to one quorvelin server, used from one asyncio event loop.

    Made by :func:`connect` (``await quorvelin.aio.connect(...)`` or
    ``async with quorvelin.aio.connect(...) as client``), which takes the arguments of
    :class:`quorvelin.Client`. Every method is a coroutine with the blocking client's
    arguments and answers, and raises the same exceptions; see the module's help for
    cancellation and for closing with calls pending.
    """

    def __init__(self, blocking: _BlockingClient, loop: asyncio.AbstractEventLoop) -> None:
        self._blocking = blocking
        self._handle = blocking._handle
        self._lib = blocking._lib
        self._invoke = blocking._invoke
        self._loop = loop
        self._closing = False
        self._tags = itertools.count(1)
        # tag -> (future, request handle, whether it is a write)
        self._pending: dict[int, tuple[asyncio.Future[Record], int, bool]] = {}
        self._batch = _binding.settled(_BATCH)
        # Calls waiting for room on the library's queue, oldest first, and the timer that
        # retries them.
        self._waiting: collections.deque[_Waiter] = collections.deque()
        self._retry: Optional[asyncio.TimerHandle] = None
        # Bound once: each request looks them up on every call otherwise.
        self._try_async = self._lib.quorvelin_client_execute_with_options_try_async
        self._poll = self._lib.quorvelin_client_request_poll
        self._watch = self._lib.quorvelin_client_request_watch
        self._take = self._lib.quorvelin_client_completions_take_results
        self._fd = self._invoke(self._lib.quorvelin_client_completion_fd)
        if self._fd < 0:
            blocking.close()
            raise OSError("the client's completion descriptor could not be made")
        loop.add_reader(self._fd, self._collect)

    @property
    def address(self) -> str:
        return self._blocking.address

    @property
    def transport(self) -> str:
        return self._blocking.transport

    @property
    def pipelining(self) -> bool:
        return self._blocking.pipelining

    @property
    def namespace(self) -> Optional[Namespace]:
        """The namespace this client works in, as last read; None: the unnamed one."""
        return self._blocking.namespace

    @property
    def connection_state(self) -> _binding.ConnectionState:
        """The connection as the client's worker last saw it."""
        return self._blocking.connection_state

    @property
    def closed(self) -> bool:
        """True once :meth:`close` ran, and in a process forked from the one that
        connected."""
        return self._blocking.closed

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"open, {len(self._pending)} pending"
        return f"<quorvelin.aio.Client {self.address} ({state})>"

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    # ---- requests and their completions ----

    async def _submit(self, call: Prepared[_T]) -> _T:
        if self._closing:
            raise errors.closed("the client is closed")
        if asyncio.get_running_loop() is not self._loop:
            raise RuntimeError("this client belongs to another event loop")
        # Calls already waiting for room go first.
        started = None if self._waiting else self._start(call.args)
        if started is None:
            started = await self._room(call)
        if isinstance(started, Record):
            return call.finish(started)
        lib, request = self._lib, started
        tag = next(self._tags)
        watched = self._watch(request, tag)
        if watched != WatchResult.ACCEPTED:
            # The client went meanwhile: it is settled, and its record says why.
            return call.finish(_settled(lib, request))
        future: asyncio.Future[Record] = self._loop.create_future()
        self._pending[tag] = (future, request, call.mutation)
        try:
            record = await future
        except asyncio.CancelledError as cancel:
            # None: settled and taken already, and the write's own record is lost to the
            # cancel; or the client's close gave it up.
            left = _give_up(lib, request) if self._pending.pop(tag, None) else None
            if call.mutation and _may_have_left(left):
                raise asyncio.CancelledError(*cancel.args) from _unknown_after_cancel(left)
            raise
        return call.finish(record)

    def _start(self, args: tuple[Any, ...]) -> Optional[_Started]:
        """Submits a request without waiting: its handle once the library took it, the
        record it answered at once, or None while the queue is full."""
        request: int = self._invoke(self._try_async, *args)
        if self._poll(request) != RequestState.READY:
            return request
        record = _settled(self._lib, request)
        if (record.status == Status.REJECTED and record.kind == Kind.ERROR
                and record.category == Category.RESOURCE_LIMIT):
            return None  # these fields, from this export, mean only a full queue
        return record

    async def _room(self, call: Prepared[Any]) -> _Started:
        """Waits, in turn and at most for the client's timeout, until the call's request is
        submitted; :meth:`_admit` submits it as soon as the queue has room."""
        waiter = _Waiter(call.args, self._loop.create_future())
        self._waiting.append(waiter)
        self._schedule_retry()
        expiry = self._loop.call_later(self._blocking._timeout, _expire, waiter.started)
        try:
            return await waiter.started
        except asyncio.CancelledError as cancel:
            # Submitted just before the cancel reached the task: given up as any request.
            got = waiter.started
            if got.done() and not got.cancelled() and got.exception() is None:
                request = got.result()
                if isinstance(request, int):
                    left = _give_up(self._lib, request)
                    if call.mutation and _may_have_left(left):
                        raise asyncio.CancelledError(*cancel.args) from \
                            _unknown_after_cancel(left)
            raise
        finally:
            expiry.cancel()

    def _admit(self) -> None:
        """Submits the waiting calls, oldest first, until the queue is full again."""
        if self._retry is not None:
            self._retry.cancel()
            self._retry = None
        waiting = self._waiting
        while waiting:
            waiter = waiting[0]
            if waiter.started.done():  # canceled, or out of time
                waiting.popleft()
                continue
            try:
                started = self._start(waiter.args)
            except errors.ClientClosed as closed:
                waiting.popleft()
                waiter.started.set_exception(closed)
                continue
            if started is None:
                break
            waiting.popleft()
            waiter.started.set_result(started)
        self._schedule_retry()

    def _schedule_retry(self) -> None:
        if self._waiting and self._retry is None and not self._closing:
            self._retry = self._loop.call_later(_ROOM_RETRY, self._admit)

    def _collect(self) -> None:
        """Takes the settled requests, oldest first, and hands each its record: one call
        into the library per batch takes them with their records read (and frees their
        handles), then one copy and one free per record."""
        lib, pending, batch, handle, take = (self._lib, self._pending, self._batch,
                                             self._handle, self._take)
        assert handle is not None
        try:
            pointer = handle.acquire()
        except errors.ClientClosed:
            self._forget_reader()
            return
        try:
            while True:
                count = take(pointer, batch, _BATCH)
                for tag, status, kind, category, data, cause in _binding.read_settled(
                        lib, batch, count):
                    entry = pending.pop(tag, None)
                    if entry is not None and not entry[0].done():
                        entry[0].set_result(Record(status, kind, category, data, cause))
                if count < _BATCH:
                    break
        finally:
            handle.release()
        # What settled has mostly left the queue, so there may be room for those waiting.
        if self._waiting:
            self._admit()

    def _forget_reader(self) -> None:
        if self._fd >= 0 and not self._loop.is_closed():
            self._loop.remove_reader(self._fd)
        self._fd = -1

    async def close(self) -> None:
        """Closes the client. Calls still pending end at once: a read raises ClientClosed,
        and so does a write still waiting for room or queued; a write the library's worker
        had taken raises OutcomeUnknown. Calling it again does nothing more, and returns
        once the client is freed; any other call on a closed client raises ClientClosed at
        once.

        The library lets the requests it has already sent run to their answer or deadline
        before the client is freed, so the free runs on the loop's default executor: the
        loop goes on meanwhile, and close() returns once the client is freed.
        """
        self._closing = True
        self._forget_reader()
        if self._retry is not None:
            self._retry.cancel()
            self._retry = None
        waiting, self._waiting = self._waiting, collections.deque()
        for waiter in waiting:
            if not waiter.started.done():
                waiter.started.set_exception(_closed_while_pending(False))
        pending, self._pending = self._pending, {}
        for future, request, mutation in pending.values():
            left = _give_up(self._lib, request)
            if not future.done():
                future.set_exception(_closed_while_pending(mutation and _may_have_left(left)))
        handle = self._handle
        if handle is None or handle.freed:
            return
        # A close already under way elsewhere is waited for there too: every close returns
        # once the client is freed.
        await asyncio.get_running_loop().run_in_executor(None, self._blocking.close)

    def __del__(self) -> None:
        # A client dropped unclosed: its requests' handles go first, then the client.
        for _, request, _ in getattr(self, "_pending", {}).values():
            self._lib.quorvelin_client_request_free(request)
        if getattr(self, "_fd", -1) >= 0:
            try:
                self._forget_reader()
            except Exception:  # the loop may be half torn down at exit
                pass

    # ---- the calls ----

    async def get(self, key: Key, default: Any = None, *,
                  serializer: Optional[SerializerArg] = None) -> Any:
        return await self._submit(prepare_get(self._blocking._serializer_for(serializer),
                                              key, default))

    async def set(self, key: Key, value: Any, *, ttl: Optional[float] = None,
                  if_absent: bool = False, if_present: bool = False,
                  protected: Optional[bool] = None,
                  serializer: Optional[SerializerArg] = None) -> SetOutcome:
        return await self._submit(prepare_set(
            self._blocking._serializer_for(serializer), key, value, ttl=ttl,
            if_absent=if_absent, if_present=if_present, protected=protected))

    async def delete(self, key: Key) -> bool:
        return await self._submit(prepare_delete(key))

    async def ping(self) -> None:
        await self._submit(PING)

    async def stats(self) -> Any:
        return await self._submit(STATS)

    # The namespace calls have no asynchronous export; they are rare, so they run the
    # blocking client's call on an executor thread.

    async def _blocking_call(self, function: Callable[..., _T], *args: Any,
                             **options: Any) -> _T:
        if self.closed:
            raise errors.closed("the client is closed")
        try:
            return await self._loop.run_in_executor(
                None, functools.partial(function, *args, **options))
        except asyncio.CancelledError as cancel:
            raise asyncio.CancelledError(*cancel.args) from errors.OutcomeUnknown(
                "canceled while the namespace call was in flight", Status.OUTCOME_UNKNOWN,
                Kind.OUTCOME_UNKNOWN, Category.CANCELED)

    async def open_namespace(self, name: str, *, create: bool = True,
                             default_ttl: Optional[float] = None,
                             allow_ttl_override: bool = True,
                             eviction_protected: bool = False,
                             allow_eviction_override: bool = True) -> Namespace:
        return await self._blocking_call(
            self._blocking.open_namespace, name, create=create, default_ttl=default_ttl,
            allow_ttl_override=allow_ttl_override, eviction_protected=eviction_protected,
            allow_eviction_override=allow_eviction_override)

    async def update_namespace_policy(self, namespace: Namespace, *,
                                      default_ttl: Optional[float] = None,
                                      allow_ttl_override: bool = True,
                                      eviction_protected: bool = False,
                                      allow_eviction_override: bool = True) -> Namespace:
        return await self._blocking_call(
            self._blocking.update_namespace_policy, namespace, default_ttl=default_ttl,
            allow_ttl_override=allow_ttl_override, eviction_protected=eviction_protected,
            allow_eviction_override=allow_eviction_override)

    async def delete_namespace(self, namespace: Namespace) -> None:
        await self._blocking_call(self._blocking.delete_namespace, namespace)


for _name in ("get", "set", "delete", "ping", "stats", "open_namespace",
              "update_namespace_policy", "delete_namespace"):
    getattr(Client, _name).__doc__ = getattr(_BlockingClient, _name).__doc__


def _settled(lib: Any, request: int) -> Record:
    """The record of a settled request, whose handle is then freed."""
    try:
        return Record(*_binding.read_result(lib, lib.quorvelin_client_request_wait(request, 0)))
    finally:
        lib.quorvelin_client_request_free(request)


def _give_up(lib: Any, request: int) -> Record:
    """Cancels a pending request and frees its handle; the record it left says whether it
    was sent."""
    lib.quorvelin_client_request_cancel(request)
    return _settled(lib, request)


def _may_have_left(record: Optional[Record]) -> bool:
    """Whether a given-up write may have reached the server; only a plain cancellation
    says it did not."""
    return record is None or record.status != Status.CANCELED


def _unknown_after_cancel(record: Optional[Record]) -> errors.Error:
    """What a canceled write that may have left carries: the library's own unknown outcome
    when it reports one."""
    if record is not None and record.status == Status.OUTCOME_UNKNOWN:
        return errors.from_record(*record, mutation=True)
    return errors.OutcomeUnknown("the write was canceled after it may have been sent",
                                 Status.OUTCOME_UNKNOWN, Kind.OUTCOME_UNKNOWN,
                                 Category.CANCELED)


def _expire(started: asyncio.Future[_Started]) -> None:
    if not started.done():
        started.set_exception(errors.RequestTimeout(
            "the client's queue had no room within the timeout; the request was not sent",
            Status.FAILED, Kind.ERROR, Category.TIMEOUT))


def _closed_while_pending(unknown: bool) -> errors.Error:
    text = "the client was closed while the request was pending"
    if unknown:
        return errors.OutcomeUnknown(text, Status.OUTCOME_UNKNOWN, Kind.OUTCOME_UNKNOWN,
                                     Category.CLOSED)
    return errors.closed(text)


class connect:
    """Connects a :class:`Client` to ``address``; the keyword options are those of
    :class:`quorvelin.Client`. Await it, or use it in ``async with``, which closes the
    client at the end.

    Connecting resolves the name and runs the handshake, which blocks; it runs on the
    loop's default executor, so the loop carries on meanwhile.
    """

    def __init__(self, address: str, **options: Any) -> None:
        self._address = address
        self._options = options
        self._client: Optional[Client] = None

    async def _connect(self) -> Client:
        loop = asyncio.get_running_loop()
        blocking = await loop.run_in_executor(
            None, functools.partial(_BlockingClient, self._address, **self._options))
        return Client(blocking, loop)

    def __await__(self) -> Generator[Any, None, Client]:
        return self._connect().__await__()

    async def __aenter__(self) -> Client:
        self._client = await self._connect()
        return self._client

    async def __aexit__(self, *exc_info: object) -> None:
        if self._client is not None:
            await self._client.close()
