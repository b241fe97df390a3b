#!/usr/bin/env python3
"""Quickstart, the scripting-host interface through ctypes: quickstart.py HOST:PORT CA_FILE
(HOST numeric: IPv4 or [IPv6]; CA_FILE: the PEM of the CA that signed the server's
certificate for the name localhost). Values are CBOR, stored under canonical CBOR keys in the
server's namespace 1, which must be its unnamed namespace (see the README); CBOR is done here
with the standard library alone (`cbor2`, if installed, could replace `encode` and `decode`).
QUORVELIN_LIBRARY: the library's path.
"""
import ctypes, os, struct, sys

KINDS = {0: "Error", 2: "Value", 3: "NotFound", 4: "Created", 5: "Replaced", 6: "Deleted",
         7: "DeleteNotFound", 9: "NotStored", 12: "OutcomeUnknown", 13: "ResourceExhausted"}


class QuorvelinError(Exception):  # `kind`: 0 failed, 12 outcome unknown, 13 resource limit
    def __init__(self, kind, text):
        super().__init__(f"{KINDS.get(kind, kind)}: {text}")
        self.kind = kind


def encode(item):
    """Deterministic CBOR for None, bool, int, float, str, bytes, list and dict."""
    def head(major, n):
        if n < 24:
            return bytes([major << 5 | n])
        for extra, fmt in ((24, ">B"), (25, ">H"), (26, ">I"), (27, ">Q")):
            if n < 1 << (8 * struct.calcsize(fmt)):
                return bytes([major << 5 | extra]) + struct.pack(fmt, n)
        raise ValueError("integer too large")
    if item is None or isinstance(item, bool):
        return {None: b"\xf6", True: b"\xf5", False: b"\xf4"}[item]
    if isinstance(item, int):
        return head(0, item) if item >= 0 else head(1, -1 - item)
    if isinstance(item, float):
        return b"\xfb" + struct.pack(">d", item)
    if isinstance(item, bytes):
        return head(2, len(item)) + item
    if isinstance(item, str):
        return head(3, len(item.encode())) + item.encode()
    if isinstance(item, list):
        return head(4, len(item)) + b"".join(encode(x) for x in item)
    if isinstance(item, dict):
        pairs = sorted((encode(k), encode(v)) for k, v in item.items())
        return head(5, len(pairs)) + b"".join(k + v for k, v in pairs)
    raise TypeError(f"cannot encode {type(item).__name__}")


def decode(data):
    """The inverse of `encode` for the same kinds of items."""
    def item(at):
        major, info = data[at] >> 5, data[at] & 31
        at += 1
        if major == 7:  # simple values and 64-bit floats
            return (struct.unpack(">d", data[at:at + 8])[0], at + 8) if info == 27 else \
                ({20: False, 21: True, 22: None}[info], at)
        n = info
        if info >= 24:
            size = 1 << (info - 24)
            n, at = int.from_bytes(data[at:at + size], "big"), at + size
        if major in (0, 1):
            return (n if major == 0 else -1 - n), at
        if major in (2, 3):
            raw = data[at:at + n]
            return (raw if major == 2 else raw.decode()), at + n
        values = []
        for _ in range(n if major == 4 else 2 * n):
            value, at = item(at)
            values.append(value)
        return (values if major == 4 else dict(zip(values[::2], values[1::2]))), at
    return item(0)[0]


class Client:
    def __init__(self, library, address):
        self.lib = library
        a = address.encode()
        self.handle = self._call(library.quorvelin_python_connect, a, len(a), take=True)

    def _call(self, function, *args, take=False):
        """Runs one export; returns (kind, bytes) or the client, raising on a failure."""
        result = function(*args)
        try:
            kind = self.lib.quorvelin_python_result_kind(result)
            pointer = self.lib.quorvelin_python_result_data(result)
            length = self.lib.quorvelin_python_result_data_length(result)
            data = ctypes.string_at(pointer, length) if pointer else b""
            if kind in (0, 12, 13):
                raise QuorvelinError(kind, data.decode(errors="replace"))
            return self.lib.quorvelin_python_result_take_client(result) if take else (kind, data)
        finally:
            self.lib.quorvelin_python_result_free(result)

    def get(self, key):
        k = encode(key)
        kind, data = self._call(self.lib.quorvelin_python_get, self.handle, k, len(k))
        return decode(data) if kind == 2 else None

    def set(self, key, value):
        k, v = encode(key), encode(value)
        return KINDS[self._call(self.lib.quorvelin_python_set, self.handle, k, len(k), v, len(v))[0]]

    def delete(self, key):
        k = encode(key)
        return KINDS[self._call(self.lib.quorvelin_python_delete, self.handle, k, len(k))[0]]

    def close(self):
        self.lib.quorvelin_python_client_free(self.handle)


def load_library():
    lib = ctypes.CDLL(os.environ.get("QUORVELIN_LIBRARY", "libquorvelin_client.so"))
    p, size = ctypes.c_void_p, ctypes.c_size_t
    for name, restype, argtypes in [
            ("quorvelin_python_connect", p, [ctypes.c_char_p, size]),
            ("quorvelin_python_get", p, [p, ctypes.c_char_p, size]),
            ("quorvelin_python_set", p, [p, ctypes.c_char_p, size, ctypes.c_char_p, size]),
            ("quorvelin_python_delete", p, [p, ctypes.c_char_p, size]),
            ("quorvelin_python_result_kind", ctypes.c_uint32, [p]),
            ("quorvelin_python_result_data", p, [p]),
            ("quorvelin_python_result_data_length", size, [p]),
            ("quorvelin_python_result_take_client", p, [p]),
            ("quorvelin_python_result_free", None, [p]),
            ("quorvelin_python_client_free", None, [p])]:
        getattr(lib, name).restype, getattr(lib, name).argtypes = restype, argtypes
    return lib


def main(address, ca_file):
    # The scripting host verifies the server against the system's trust roots and takes no CA
    # of its own: SSL_CERT_FILE, set before the connect, makes CA_FILE the one trusted root.
    os.environ["SSL_CERT_FILE"] = ca_file
    client = Client(load_library(), address)
    try:
        profile = {"name": "Ada", "languages": ["en", "fr"], "visits": 3, "avatar": b"\x89PNG"}
        print("set user:1       ->", client.set("user:1", profile))
        print("get user:1       ->", client.get("user:1"))
        print("set user:1 again ->", client.set("user:1", {**profile, "visits": 4}))
        print("delete user:1    ->", client.delete("user:1"))
        print("get user:1       ->", client.get("user:1"))
        try:
            client.get(1.5)  # keys are integers, text or bytes: the library refuses a float
        except QuorvelinError as error:
            print("get 1.5          ->", error)
        else:
            raise SystemExit("quickstart.py: the float key was not refused")
    finally:
        client.close()
    print("quickstart.py: ok")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: quickstart.py HOST:PORT CA_FILE")
    main(*sys.argv[1:])
