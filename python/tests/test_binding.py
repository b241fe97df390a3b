"""The binding module against the public C header: every export's signature, every
record's fields and layout, every constant. A change on either side fails here."""

from __future__ import annotations

import ctypes
import enum
import itertools
import re
from pathlib import Path
from typing import Any

import pytest

from quorvelin import _binding

HEADER = Path(__file__).resolve().parents[2] / "include" / "quorvelin" / "quorvelin_client.h"

HANDLES = {"QuorvelinNativeResult", "QuorvelinNativeClient", "QuorvelinNativeRequest",
           "QuorvelinPythonResult", "QuorvelinPythonClient"}
RECORDS = {"QuorvelinNativeConnectOptions": _binding.ConnectOptions,
           "QuorvelinNativeValueKey": _binding.ValueKey,
           "QuorvelinKeyringOptions": _binding.KeyringOptions,
           "QuorvelinStructuredField": _binding.StructuredField,
           "QuorvelinNativeNamespaceDescriptor": _binding.NamespaceDescriptor,
           "QuorvelinNativeCompletion": _binding.Completion,
           "QuorvelinNativeResultFields": _binding.ResultFields,
           "QuorvelinNativeSettled": _binding.Settled}
# Records the library fills: their data pointers are read by address, as returned data is.
FILLED = {"QuorvelinNativeResultFields", "QuorvelinNativeSettled"}
SCALARS = {"int": ctypes.c_int, "uint8_t": ctypes.c_uint8, "uint32_t": ctypes.c_uint32,
           "uint64_t": ctypes.c_uint64, "size_t": ctypes.c_size_t, "void": None}
ENUMS = {"RESULT_STATUS": _binding.Status, "RESULT_KIND": _binding.Kind,
         "ERROR_CATEGORY": _binding.Category, "CONNECTION_STATE": _binding.ConnectionState,
         "REQUEST_STATE": _binding.RequestState, "OPERATION": _binding.Operation,
         "TRANSPORT": _binding.Transport, "KEY_SPEC": _binding.KeySpec,
         "WATCH": _binding.WatchResult}


def ctype_of(declared: str, returned: bool = False) -> Any:
    """The ctypes type the binding must use for a C type."""
    base = declared.replace("const", "").replace("*", "").strip()
    if "*" not in declared:
        return RECORDS[base] if base in RECORDS else SCALARS[base]
    if base in HANDLES:
        return ctypes.c_void_p
    if base == "uint8_t":
        # Arguments take a bytes object's own buffer; returned data is read by address.
        return ctypes.c_void_p if returned else ctypes.c_char_p
    return ctypes.POINTER(RECORDS[base])


def split_declaration(text: str) -> tuple[str, str]:
    """(type, name) of "const uint8_t* address"."""
    match = re.fullmatch(r"(.*?)\s*\b(\w+)", text.strip(), re.S)
    assert match, text
    return match.group(1), match.group(2)


def mismatches(wanted: list[Any], bound: list[Any]) -> list[Any]:
    return [pair for pair in itertools.zip_longest(wanted, bound) if pair[0] != pair[1]]


def differences(header: str) -> list[str]:
    """Every way the binding module disagrees with the header text."""
    text = re.sub(r"/\*.*?\*/", "", header, flags=re.S)
    found: list[str] = []

    functions = re.findall(r"QUORVELIN_EXPORT\s+([\w\s*]+?)\s*\b(quorvelin_\w+)\s*\((.*?)\)"
                           r"\s*QUORVELIN_NOEXCEPT;", text, re.S)
    declared = {name for _, name, _ in functions}
    if declared != set(_binding.SIGNATURES):
        found.append(f"exports: header only {sorted(declared - set(_binding.SIGNATURES))}, "
                     f"binding only {sorted(set(_binding.SIGNATURES) - declared)}")
    for returned, name, parameters in functions:
        if name not in _binding.SIGNATURES:
            continue
        restype, argtypes = _binding.SIGNATURES[name]
        params = [] if parameters.strip() == "void" else \
            [ctype_of(split_declaration(p)[0]) for p in parameters.split(",")]
        if restype is not ctype_of(returned, returned=True):
            found.append(f"{name}: returns {returned}, bound as {restype}")
        if list(argtypes) != params:
            found.append(f"{name}: parameters (header, binding) {mismatches(params, argtypes)}")

    for body, name in re.findall(r"typedef struct \w+ \{(.*?)\} (\w+);", text, re.S):
        fields = [split_declaration(line) for line in body.split(";") if line.strip()]
        record = RECORDS.get(name)
        if record is None:
            found.append(f"record {name} is not bound")
            continue
        bound = [(entry[0], entry[1]) for entry in record._fields_]
        wanted = [(field_name, ctype_of(field_type, returned=name in FILLED))
                  for field_type, field_name in fields]
        if bound != wanted:
            found.append(f"{name}: fields (header, binding) {mismatches(wanted, bound)}")
    for name, size in re.findall(r"sizeof\((\w+)\) == (\d+)", text):
        if name in RECORDS and ctypes.sizeof(RECORDS[name]) != int(size):
            found.append(f"sizeof({name}) is {size}, bound as {ctypes.sizeof(RECORDS[name])}")
    for name, field_name, offset in re.findall(r"offsetof\((\w+), (\w+)\) == (\d+)", text):
        if name in RECORDS and getattr(RECORDS[name], field_name).offset != int(offset):
            found.append(f"offsetof({name}, {field_name}) is {offset} in the header")

    constants = dict(re.findall(r"\bQUORVELIN_(\w+) = (\d+)", text))
    constants.update(re.findall(r"#define QUORVELIN_(\w+) (0x[0-9A-Fa-f]+|\d+)u\b", text))
    for constant, value in constants.items():
        number = int(value, 0)
        prefix = next((p for p in ENUMS if constant.startswith(p + "_")), None)
        if prefix is not None:
            member = ENUMS[prefix].__members__.get(constant[len(prefix) + 1:])
            if member is None or member != number:
                found.append(f"QUORVELIN_{constant} = {number}, bound as {member!r}")
        elif constant == "NATIVE_ABI_VERSION" and number != _binding.ABI_VERSION:
            found.append(f"ABI version {number}, bound as {_binding.ABI_VERSION}")
        elif constant == "KEYRING_OPTIONS_VERSION" and \
                number != _binding.KEYRING_OPTIONS_VERSION:
            found.append(f"keyring options version {number}")
    for prefix, cls in ENUMS.items():
        for member in cls:
            if f"{prefix}_{member.name}" not in constants:
                found.append(f"{cls.__name__}.{member.name} is not in the header")
    return found


@pytest.fixture(scope="module")
def header() -> str:
    if not HEADER.exists():
        pytest.skip("the public header is not beside this checkout of the tests")
    return HEADER.read_text()


def test_the_binding_matches_the_header(header: str) -> None:
    assert differences(header) == []
    assert len(_binding.SIGNATURES) == 56


@pytest.mark.parametrize("original, changed", [
    ("uint64_t max_in_flight;", "uint32_t max_in_flight;"),
    ("uint8_t present;", "uint8_t present;\n    uint8_t extra;"),
    ("QUORVELIN_RESULT_KIND_NOT_STORED = 9", "QUORVELIN_RESULT_KIND_NOT_STORED = 10"),
    ("uint64_t ttl_ms) QUORVELIN_NOEXCEPT;", "uint32_t ttl_ms) QUORVELIN_NOEXCEPT;"),
    ("quorvelin_client_request_free(", "quorvelin_client_request_release("),
    ("sizeof(QuorvelinStructuredField) == 24", "sizeof(QuorvelinStructuredField) == 32"),
    ("uint32_t error_category; /* QuorvelinErrorCategory */",
     "uint64_t error_category; /* QuorvelinErrorCategory */"),
])
def test_a_changed_header_is_caught(header: str, original: str, changed: str) -> None:
    assert original in header
    assert differences(header.replace(original, changed, 1)) != []


def test_the_library_exports_every_bound_function() -> None:
    lib = _binding.load()
    for name, (restype, argtypes) in _binding.SIGNATURES.items():
        function = getattr(lib, name)
        assert (function.restype, function.argtypes) == (restype, argtypes)


@pytest.mark.parametrize("record, layout", [
    (_binding.ResultFields, _binding.FIELDS_LAYOUT), (_binding.Settled, _binding.SETTLED_LAYOUT)])
def test_the_struct_layouts_read_the_records_fields(record: Any, layout: Any) -> None:
    """The hot paths unpack the filled records with struct layouts, not ctypes attributes:
    each field must land where the record puts it."""
    filled = record()
    leaves = scalar_fields(filled)
    for index, (owner, name) in enumerate(leaves):
        setattr(owner, name, 0x0101 * (index + 1))
    assert layout.size == ctypes.sizeof(record)
    assert layout.unpack_from(filled) == tuple(0x0101 * (i + 1) for i in range(len(leaves)))


def scalar_fields(record: Any) -> list[tuple[Any, str]]:
    """(record, name) of every scalar field in memory order, nested records walked (their
    attribute is a view of the outer record's memory)."""
    leaves: list[tuple[Any, str]] = []
    for name, kind in record._fields_:
        if isinstance(kind, type) and issubclass(kind, ctypes.Structure):
            leaves += scalar_fields(getattr(record, name))
        else:
            leaves.append((record, name))
    return leaves


def test_enums_are_int_enums() -> None:
    for cls in ENUMS.values():
        assert issubclass(cls, enum.IntEnum)
