"""The asyncio client: the same calls as :class:`quorvelin.Client`, awaitable.

    import quorvelin.aio

    async with quorvelin.aio.connect("cache.example:4433", ca="ca.pem") as cache:
        await cache.set("greeting", b"hello", ttl=60)
        await cache.get("greeting")         # b"hello"

Requests go to the library's worker at once and settle there; the event loop waits on the
client's completion descriptor (``loop.add_reader``), so no thread waits per request and
nothing polls. Many calls may be in flight together (``asyncio.gather``, tasks).

Cancellation: canceling the task that awaits a call cancels the request. A read then just
raises :class:`asyncio.CancelledError`, and so does a write the library had not sent yet. A
write that may already have left for the server (or had settled just before the cancel)
raises a ``CancelledError`` that carries an :class:`~quorvelin.OutcomeUnknown` as its
``__cause__`` (``asyncio.timeout`` chains that ``CancelledError`` under its ``TimeoutError`` in turn): a
caller who needs to know reads the item back.

Closing the client (``await client.close()``, or leaving ``async with``) with calls pending
ends each of them at once: a read raises :class:`~quorvelin.ClientClosed`, a write
:class:`~quorvelin.OutcomeUnknown`. When the loop ends first (``asyncio.run`` cancels the
tasks it leaves), each pending call ends canceled as above.
"""

from __future__ import annotations

import asyncio
import functools
import itertools
from typing import Any, Callable, Generator, Optional, Self

from . import _binding, errors
from ._binding import Category, Kind, Status, WatchResult
from ._results import Record, SetOutcome
from .client import (Client as _BlockingClient, Key, Namespace, Prepared, PING, STATS, _T,
                     prepare_delete, prepare_get, prepare_set)
from .serializers import SerializerArg

__all__ = ["Client", "connect"]

# Completions taken per call: the loop's work per wake stays bounded, and a full batch
# means there may be more.
_BATCH = 64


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
        # Bound once: each request looks them up on every call otherwise.
        self._execute_async = self._lib.quorvelin_client_execute_with_options_async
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
        lib = self._lib
        request = self._invoke(self._execute_async, *call.args)
        tag = next(self._tags)
        watched = self._watch(request, tag)
        if watched != WatchResult.ACCEPTED:
            # Refused before it reached the worker (or the client went): it is settled, and
            # its record says why.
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
                for tag, status, kind, category, data in _binding.read_settled(
                        lib, batch, count):
                    entry = pending.pop(tag, None)
                    if entry is not None and not entry[0].done():
                        entry[0].set_result(Record(status, kind, category, data))
                if count < _BATCH:
                    break
        finally:
            handle.release()

    def _forget_reader(self) -> None:
        if self._fd >= 0 and not self._loop.is_closed():
            self._loop.remove_reader(self._fd)
        self._fd = -1

    async def close(self) -> None:
        """Closes the client. Calls still pending end at once: a read raises ClientClosed,
        and so does a write not sent yet; a write that may have been sent raises
        OutcomeUnknown. Calling it again does nothing; any other call on a closed client
        raises ClientClosed at once.

        The library lets the requests it has already sent run to their answer or deadline
        before the client is freed, so the free runs on the loop's default executor: the
        loop goes on meanwhile, and close() returns once the client is freed.
        """
        self._closing = True
        self._forget_reader()
        pending, self._pending = self._pending, {}
        for future, request, mutation in pending.values():
            left = _give_up(self._lib, request)
            if not future.done():
                future.set_exception(_closed_while_pending(mutation and _may_have_left(left)))
        if self.closed:
            self._blocking.close()
            return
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
