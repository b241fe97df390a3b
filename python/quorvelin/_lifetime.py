"""A library handle's lifetime, shared by every client: calls in flight, close, and fork."""

from __future__ import annotations

import os
import threading
from typing import Any, Callable, Optional, Self

from . import errors

# Bumped in every forked child: a handle made under another generation belongs to the
# parent, whose worker threads the child does not have.
_generation = 0


def _forked() -> None:
    global _generation
    _generation += 1


os.register_at_fork(after_in_child=_forked)


class Handle:
    """A library pointer that calls borrow (acquire/release) and close frees once, after the
    calls in flight have returned."""

    __slots__ = ("_pointer", "_free", "_lock", "_idle", "_users", "_generation", "_pid",
                 "_what", "_freed")

    def __init__(self, pointer: int, free: Callable[[int], None], what: str) -> None:
        self._pointer: Optional[int] = pointer
        self._free = free
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._users = 0
        self._generation = _generation
        self._pid = os.getpid()
        self._what = what
        self._freed = False

    @property
    def closed(self) -> bool:
        return self._pointer is None or self._generation != _generation

    @property
    def freed(self) -> bool:
        """True once a close has freed the pointer (or it is another process's)."""
        return self._freed or self._generation != _generation

    def acquire(self) -> int:
        """The pointer, for one call; raises ClientClosed at once when there is none."""
        if self._generation != _generation:
            raise errors.closed(
                f"this {self._what} belongs to process {self._pid}, which forked this one; "
                "a forked child must connect a client of its own")
        with self._lock:
            pointer = self._pointer
            if pointer is None:
                raise errors.closed(f"the {self._what} is closed")
            self._users += 1
            return pointer

    def release(self) -> None:
        with self._lock:
            self._users -= 1
            if self._users == 0 and self._pointer is None:
                self._idle.notify_all()

    def close(self) -> None:
        """Frees the pointer once the calls in flight have returned; later calls raise.
        Every close, the first or one racing it, returns only once the pointer is freed."""
        if self._generation != _generation:
            # The parent's client: its worker is not in this process, so it is only
            # forgotten here (the parent still owns and frees it).
            self._pointer = None
            return
        with self._lock:
            pointer, self._pointer = self._pointer, None
            if pointer is None:
                while not self._freed:
                    self._idle.wait()
                return
            while self._users:
                self._idle.wait()
        try:
            self._free(pointer)
        finally:
            with self._lock:
                self._freed = True
                self._idle.notify_all()


class Owner:
    """What a client that owns a Handle offers: ``with``, ``close()``, ``closed``, and
    calls that borrow the handle's pointer."""

    _handle: Optional[Handle] = None

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if self._handle is not None:
            self._handle.close()

    @property
    def closed(self) -> bool:
        """True once :meth:`close` ran, and in a process forked from the one that
        connected."""
        return self._handle is None or self._handle.closed

    def close(self) -> None:
        """Closes the client once the calls in flight have returned. Calling it again does
        nothing more; every call, also one racing the first from another thread, returns
        once the client is freed. Any other call on a closed client raises ClientClosed at
        once."""
        if self._handle is not None:
            self._handle.close()

    def _invoke(self, function: Callable[..., Any], *args: Any) -> Any:
        """``function(pointer, *args)`` with the handle's pointer borrowed for the call."""
        handle = self._handle
        if handle is None:
            raise errors.closed("the client is closed")
        pointer = handle.acquire()
        try:
            return function(pointer, *args)
        finally:
            handle.release()
