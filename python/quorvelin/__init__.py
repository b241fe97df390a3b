"""quorvelin: a client of the quorvelin key-value cache, over libquorvelin_client.so.

    import quorvelin

    with quorvelin.connect("cache.example:4433", ca="ca.pem") as cache:
        cache.set("greeting", b"hello", ttl=60)
        cache.get("greeting")           # b"hello"; None when absent

Values are bytes by default; ``serializer="json"`` or ``"cbor"`` (per client or per call)
stores other objects. ``set`` returns a :class:`SetOutcome`, ``delete`` whether an item was
deleted. Failures raise :class:`Error` subclasses (see :mod:`quorvelin.errors`); a write
whose outcome is unknown raises :class:`OutcomeUnknown` and nothing else does.

For asyncio, :mod:`quorvelin.aio` has the same client with awaitable methods.
"""

from ._binding import Category, ConnectionState, Kind, Status
from ._results import SetOutcome
from .client import Client, Keyring, Namespace, connect
from .errors import (Canceled, ClientClosed, ConfigurationError, ConnectionFailure,
                     DataError, Error, InternalError, InvalidArgument, KeyringError,
                     MutationTimeout, OutcomeUnknown, ProtocolError, RequestTimeout,
                     ResourceLimitExceeded, ServerError)
from .scripting import ScriptingHostClient
from .serializers import Serializer

__all__ = [
    "Client", "connect", "Keyring", "Namespace", "SetOutcome", "ScriptingHostClient",
    "Serializer", "Status", "Kind", "Category", "ConnectionState",
    "Error", "OutcomeUnknown", "MutationTimeout", "RequestTimeout", "ConnectionFailure",
    "InvalidArgument", "ResourceLimitExceeded", "ConfigurationError", "ServerError",
    "ProtocolError", "DataError", "KeyringError", "ClientClosed", "Canceled", "InternalError",
]
__version__ = "1.5.0"
