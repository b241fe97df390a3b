"""The one mapping from a result record to what a call returns or raises.

It works on the record's plain fields (status, kind, category, data, cause), so every client
uses it, whether it waited on the record itself or had it delivered.
"""

from __future__ import annotations

import enum
from typing import NamedTuple, Optional

from . import errors
from ._binding import Category, Kind, Status


class Record(NamedTuple):
    status: int
    kind: int
    category: int
    data: bytes
    # What left an unknown outcome unknown (a Category); otherwise the category itself.
    cause: int = Category.NONE


class SetOutcome(enum.Enum):
    """What a :meth:`Client.set` did."""

    CREATED = "created"
    REPLACED = "replaced"
    NOT_STORED = "not stored"

    def __bool__(self) -> bool:
        """True when the value was stored."""
        return self is not SetOutcome.NOT_STORED


_SUCCESS = (Status.OK, Status.NOT_FOUND, Status.MUTATION_OUTCOME)
_SET_OUTCOMES: dict[int, SetOutcome] = {Kind.CREATED: SetOutcome.CREATED,
                                         Kind.REPLACED: SetOutcome.REPLACED,
                                         Kind.NOT_STORED: SetOutcome.NOT_STORED}


def check(record: Record, mutation: bool = False) -> Record:
    """The record when it reports success; else raises its exception."""
    if record.status not in _SUCCESS:
        raise errors.from_record(*record, mutation=mutation)
    return record


def unexpected(record: Record) -> errors.ProtocolError:
    return errors.ProtocolError(
        f"unexpected result kind {record.kind} with status {record.status}",
        record.status, record.kind, record.category)


def value(record: Record) -> Optional[bytes]:
    """A GET: the value's bytes, or None when the item is absent."""
    check(record)
    if record.kind == Kind.VALUE:
        return record.data
    if record.kind == Kind.NOT_FOUND:
        return None
    raise unexpected(record)


def set_outcome(record: Record) -> SetOutcome:
    """A SET: created, replaced or not stored."""
    check(record, mutation=True)
    outcome = _SET_OUTCOMES.get(record.kind)
    if outcome is None:
        raise unexpected(record)
    return outcome


def deleted(record: Record) -> bool:
    """A DELETE: whether an item was deleted."""
    check(record, mutation=True)
    if record.kind == Kind.DELETED:
        return True
    if record.kind == Kind.DELETE_NOT_FOUND:
        return False
    raise unexpected(record)


def data(record: Record, mutation: bool = False) -> bytes:
    """Any other call: the record's data once it succeeded."""
    return check(record, mutation).data


# The scripting host reports a kind only; these are the statuses that kind implies.
_SCRIPTING_STATUS: dict[int, int] = {
    Kind.ERROR: Status.FAILED, Kind.OUTCOME_UNKNOWN: Status.OUTCOME_UNKNOWN,
    Kind.RESOURCE_EXHAUSTED: Status.REJECTED, Kind.VALUE: Status.OK,
    Kind.CONNECTED: Status.OK, Kind.NOT_FOUND: Status.NOT_FOUND,
}
_SCRIPTING_CATEGORY: dict[int, int] = {Kind.OUTCOME_UNKNOWN: Category.AMBIGUOUS_OUTCOME,
                                        Kind.RESOURCE_EXHAUSTED: Category.RESOURCE_LIMIT}


# The scripting host's record has no category: a deadline's cause shows only in its text,
# the fixed wording of a timed-out step.
_SCRIPTING_TIMED_OUT = b": operation timed out during "


def from_scripting(kind: int, data: bytes) -> Record:
    """A scripting-host result as a record of the C interface."""
    status = _SCRIPTING_STATUS.get(kind, Status.MUTATION_OUTCOME)
    category = _SCRIPTING_CATEGORY.get(kind, Category.NONE)
    cause = category
    if kind == Kind.OUTCOME_UNKNOWN and _SCRIPTING_TIMED_OUT in data:
        cause = Category.TIMEOUT
    return Record(status, kind, category, data, cause)
