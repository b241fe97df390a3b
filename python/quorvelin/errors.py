"""The exceptions of quorvelin, by cause.

Every exception is a :class:`Error` and carries what the library reported: ``status``,
``kind`` and ``category`` (the C interface's numbers, as enums) and ``text``. The ones with a
matching built-in also are that built-in, so ``except TimeoutError`` or ``except ValueError``
catches them too::

    Error
    ├── OutcomeUnknown            a write may or may not have taken effect
    │   └── MutationTimeout       ... because it timed out after it was sent (also a
    │                             RequestTimeout)
    ├── RequestTimeout            TimeoutError
    ├── ConnectionFailure         ConnectionError
    ├── InvalidArgument           ValueError
    ├── ResourceLimitExceeded     ValueError
    ├── ConfigurationError
    ├── ServerError
    ├── ProtocolError
    ├── DataError                 a value that cannot be encoded, sealed, opened or decoded
    ├── KeyringError              a missing or wrong value key
    ├── ClientClosed              a closed client, or one from another process
    ├── Canceled
    └── InternalError
"""

from __future__ import annotations

from ._binding import Category, Kind, Status


class Error(Exception):
    """The base of every quorvelin exception.

    Attributes: ``status`` (:class:`Status`), ``kind`` (:class:`Kind`), ``category``
    (:class:`Category`) and ``text``, the library's own description.
    """

    def __init__(self, text: str, status: int = Status.FAILED, kind: int = Kind.ERROR,
                 category: int = Category.NONE) -> None:
        super().__init__(text)
        self.text = text
        self.status = Status(status)
        self.kind = Kind(kind)
        self.category = Category(category)

    def __repr__(self) -> str:
        return (f"{type(self).__name__}({self.text!r}, status={self.status.name}, "
                f"kind={self.kind.name}, category={self.category.name})")


class OutcomeUnknown(Error):
    """A SET or DELETE may or may not have taken effect: read the item to find out.

    Raised only for writes, never for a read.
    """

    def __str__(self) -> str:
        return f"the write may or may not have taken effect: {self.text}"


class RequestTimeout(Error, TimeoutError):
    """No answer within the client's timeout.

    Raised as such for a write only when the write was never sent: it did not take effect.
    """


class MutationTimeout(OutcomeUnknown, RequestTimeout):
    """A write timed out after it may have been sent, so its outcome is unknown."""


class ConnectionFailure(Error, ConnectionError):
    """The connection could not be made or was lost."""


class InvalidArgument(Error, ValueError):
    """The library refused an argument, or the connect failed (the text says why)."""


class ResourceLimitExceeded(Error, ValueError):
    """A size or load limit: a key or value too large (checked by the package first, the
    argument named), or the server's refusal of a size or of more load."""


class ConfigurationError(Error):
    """The client's settings do not allow the call."""


class ServerError(Error):
    """The server answered with a failure."""


class ProtocolError(Error):
    """The server's answer broke the protocol."""


class DataError(Error):
    """A value could not be encoded, sealed, opened or decoded."""


class KeyringError(Error):
    """A value key is missing or wrong."""


class ClientClosed(Error):
    """The client was closed, or was created in another process (before a fork)."""


class Canceled(Error):
    """The request was canceled before it changed anything."""


class InternalError(Error):
    """A fault inside the library."""


BY_CATEGORY: dict[int, type[Error]] = {
    Category.INVALID_ARGUMENT: InvalidArgument,
    Category.CONFIGURATION: ConfigurationError,
    Category.TIMEOUT: RequestTimeout,
    Category.CONNECTION: ConnectionFailure,
    Category.SERVER: ServerError,
    Category.PROTOCOL: ProtocolError,
    Category.VALUE: DataError,
    Category.KEY: KeyringError,
    Category.CANCELED: Canceled,
    Category.AMBIGUOUS_OUTCOME: ProtocolError,
    Category.RESOURCE_LIMIT: ResourceLimitExceeded,
    Category.CLOSED: ClientClosed,
    Category.INTERNAL: InternalError,
}


def closed(text: str) -> ClientClosed:
    return ClientClosed(text, Status.FAILED, Kind.ERROR, Category.CLOSED)


def too_large(text: str) -> ResourceLimitExceeded:
    """A size limit checked before the library is called."""
    return ResourceLimitExceeded(text, Status.REJECTED, Kind.ERROR, Category.RESOURCE_LIMIT)


def error_class(status: int, category: int, mutation: bool,
                cause: int = Category.NONE) -> type[Error]:
    """The exception a failed record raises.

    A write's Failed/Timeout record means the library never sent it, so it raises a plain
    RequestTimeout; only an unknown outcome raises OutcomeUnknown, and MutationTimeout when
    its cause field says a deadline cut the exchange.
    """
    if mutation and (status == Status.OUTCOME_UNKNOWN or category == Category.AMBIGUOUS_OUTCOME):
        return MutationTimeout if cause == Category.TIMEOUT else OutcomeUnknown
    return BY_CATEGORY.get(category, Error)


def from_record(status: int, kind: int, category: int, data: bytes,
                cause: int = Category.NONE, *, mutation: bool) -> Error:
    text = data.decode("utf-8", "replace")
    return error_class(status, category, mutation, cause)(text, status, kind, category)


__all__ = [
    "Error", "OutcomeUnknown", "MutationTimeout", "RequestTimeout", "ConnectionFailure",
    "InvalidArgument", "ResourceLimitExceeded", "ConfigurationError", "ServerError",
    "ProtocolError", "DataError", "KeyringError", "ClientClosed", "Canceled", "InternalError",
]
