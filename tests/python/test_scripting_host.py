#!/usr/bin/env python3
"""The scripting-host interface as a Python host uses it: libquorvelin_client.so through
ctypes, against the test server program.

Environment: QUORVELIN_LIBRARY (the shared library), QUORVELIN_TESTSERVER (the server
program).
"""
import ctypes
import os
import struct
import subprocess
import unittest

import ctypes_support

ERROR, VALUE, NOT_FOUND, CREATED, REPLACED, DELETED, DELETE_NOT_FOUND, CONNECTED = (
    0, 2, 3, 4, 5, 6, 7, 8)
RESOURCE_EXHAUSTED = 13

SYNTAX = "invalid server address: invalid socket address syntax"


LIB = ctypes_support.load_library()


def read_result(result):
    """(kind, data bytes, data pointer) of a record, which is then freed."""
    try:
        kind = LIB.quorvelin_python_result_kind(result)
        pointer = LIB.quorvelin_python_result_data(result)
        length = LIB.quorvelin_python_result_data_length(result)
        data = ctypes.string_at(pointer, length) if pointer else b""
        if not pointer:
            assert length == 0
        return kind, data, pointer
    finally:
        LIB.quorvelin_python_result_free(result)


def call(name, *args):
    kind, data, _ = read_result(getattr(LIB, name)(*args))
    return kind, data


# Just enough deterministic CBOR for keys and values.
def cbor_head(major, value):
    if value < 24:
        return bytes([major << 5 | value])
    for extra, fmt in ((24, ">B"), (25, ">H"), (26, ">I"), (27, ">Q")):
        if value < 1 << (8 * struct.calcsize(fmt)):
            return bytes([major << 5 | extra]) + struct.pack(fmt, value)
    raise ValueError(value)


def cbor(item):
    if item is None:
        return b"\xf6"
    if item is True or item is False:
        return b"\xf5" if item else b"\xf4"
    if isinstance(item, int):
        return cbor_head(0, item) if item >= 0 else cbor_head(1, -1 - item)
    if isinstance(item, bytes):
        return cbor_head(2, len(item)) + item
    if isinstance(item, str):
        encoded = item.encode()
        return cbor_head(3, len(encoded)) + encoded
    if isinstance(item, list):
        return cbor_head(4, len(item)) + b"".join(cbor(x) for x in item)
    if isinstance(item, dict):
        pairs = sorted((cbor(k), cbor(v)) for k, v in item.items())
        return cbor_head(5, len(pairs)) + b"".join(k + v for k, v in pairs)
    raise TypeError(item)


class ExportsWithoutServer(unittest.TestCase):
    def test_accessors_and_free_functions_accept_null(self):
        self.assertEqual(LIB.quorvelin_python_result_kind(None), 0)
        self.assertIsNone(LIB.quorvelin_python_result_data(None))
        self.assertEqual(LIB.quorvelin_python_result_data_length(None), 0)
        self.assertIsNone(LIB.quorvelin_python_result_take_client(None))
        LIB.quorvelin_python_result_free(None)
        LIB.quorvelin_python_client_free(None)

    def test_connect_refuses_addresses_before_connecting(self):
        cases = [
            (b"", SYNTAX),
            (b"localhost:7000", SYNTAX),
            (b"127.0.0.1", SYNTAX),
            (b"127.0.0.1 :7000", SYNTAX),
            (b"[::1%eth0]:7000", SYNTAX),
            # A NUL inside must not end the host early.
            (b"127.0.0.1\0garbage:7000", SYNTAX),
            (b"[::1\0zz]:7000", SYNTAX),
            (b"1\xff:1", "address must be valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"),
            (b"1\xe2\x82", "address must be valid UTF-8: incomplete utf-8 byte sequence from index 1"),
            (b"127.0.0.1:0", "invalid endpoint.port: must be greater than zero"),
        ]
        for address, text in cases:
            with self.subTest(address=address):
                result = LIB.quorvelin_python_connect(address, len(address))
                self.assertIsNone(LIB.quorvelin_python_result_take_client(result))
                self.assertEqual(read_result(result)[:2], (ERROR, text.encode()))

    def test_connect_null_address(self):
        self.assertEqual(call("quorvelin_python_connect", None, 5),
                         (ERROR, b"address pointer must not be null for a non-empty buffer"))
        self.assertEqual(call("quorvelin_python_connect", None, 0), (ERROR, SYNTAX.encode()))

    def test_operations_check_key_then_value_then_client(self):
        no_client = b"client pointer must not be null"
        no_key = b"key pointer must not be null for a non-empty buffer"
        no_value = b"value pointer must not be null for a non-empty buffer"
        key = cbor("k")
        cases = [
            (("quorvelin_python_get", None, key, len(key)), no_client),
            (("quorvelin_python_set", None, key, len(key), b"\x01", 1), no_client),
            (("quorvelin_python_delete", None, key, len(key)), no_client),
            (("quorvelin_python_get", None, None, 0), no_client),
            (("quorvelin_python_set", None, None, 0, None, 0), no_client),
            (("quorvelin_python_get", None, None, 3), no_key),
            (("quorvelin_python_set", None, None, 3, None, 1), no_key),
            (("quorvelin_python_delete", None, None, 3), no_key),
            (("quorvelin_python_set", None, key, len(key), None, 1), no_value),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertEqual(call(*args), (ERROR, text))


class LiveServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen(
            [os.environ["QUORVELIN_TESTSERVER"], "--tcp-port", "0", "--quic-port", "0"],
            stdout=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline()
        fields = dict(field.split("=", 1) for field in line.split())
        cls.quic_port = int(fields["quic_port"])
        # The scripting host verifies the server against the platform's roots.
        os.environ["SSL_CERT_FILE"] = fields["ca"]

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=30)
        cls.server.stdout.close()

    def connect(self, address=None):
        address = address or f"127.0.0.1:{self.quic_port}".encode()
        result = LIB.quorvelin_python_connect(address, len(address))
        self.assertEqual(LIB.quorvelin_python_result_kind(result), CONNECTED)
        client = LIB.quorvelin_python_result_take_client(result)
        self.assertIsNotNone(client)
        self.assertIsNone(LIB.quorvelin_python_result_take_client(result))
        self.assertEqual(read_result(result)[:2], (CONNECTED, b""))
        self.addCleanup(LIB.quorvelin_python_client_free, client)
        return client

    def test_connect_over_ipv6(self):
        self.connect(f"[::1]:{self.quic_port}".encode())

    def test_connect_over_ipv4(self):
        self.connect()

    def test_set_get_delete_every_outcome(self):
        client = self.connect()
        key = cbor("python key")
        value = cbor({"name": "quorvelin", "sizes": [1, -2, 300000], "raw": b"\x00\x01", "ok": True})
        other = cbor([None, "second"])

        def op(name, *args):
            return call(name, client, *args)

        self.assertEqual(op("quorvelin_python_get", key, len(key)), (NOT_FOUND, b""))
        self.assertEqual(op("quorvelin_python_set", key, len(key), value, len(value)),
                         (CREATED, b""))
        self.assertEqual(op("quorvelin_python_get", key, len(key)), (VALUE, value))
        self.assertEqual(op("quorvelin_python_set", key, len(key), other, len(other)),
                         (REPLACED, b""))
        self.assertEqual(op("quorvelin_python_get", key, len(key)), (VALUE, other))
        self.assertEqual(op("quorvelin_python_delete", key, len(key)), (DELETED, b""))
        self.assertEqual(op("quorvelin_python_delete", key, len(key)), (DELETE_NOT_FOUND, b""))
        self.assertEqual(op("quorvelin_python_get", key, len(key)), (NOT_FOUND, b""))

    def test_clients_with_the_same_root_key_share_items(self):
        first, second = self.connect(), self.connect()
        for key in (cbor(7), cbor(b"\x00bytes key"), cbor("")):
            with self.subTest(key=key):
                value = cbor(["shared", key])
                self.assertEqual(call("quorvelin_python_set", first, key, len(key), value,
                                      len(value))[0], CREATED)
                self.assertEqual(call("quorvelin_python_get", second, key, len(key)),
                                 (VALUE, value))
                self.assertEqual(call("quorvelin_python_delete", second, key, len(key))[0],
                                 DELETED)

    def test_failures_leave_the_client_usable(self):
        client = self.connect()
        key = cbor("k")
        cases = [
            (("quorvelin_python_get", client, b"", 0),
             ERROR, b"key transformation failed: canonical key is truncated"),
            (("quorvelin_python_set", client, key, len(key), None, 0), ERROR, None),
            (("quorvelin_python_set", client, key, len(key), b"\xff", 1), ERROR, None),
            # Two CBOR items are not one value.
            (("quorvelin_python_set", client, key, len(key), b"\x01\x02", 2), ERROR, None),
        ]
        for args, kind, text in cases:
            with self.subTest(args=args[0]):
                got_kind, data = call(*args)
                self.assertEqual(got_kind, kind)
                if text is not None:
                    self.assertEqual(data, text)
                else:
                    self.assertTrue(data.startswith(b"value transformation failed: "), data)
        value = cbor(1)
        self.assertEqual(call("quorvelin_python_set", client, key, len(key), value, len(value))[0],
                         CREATED)
        self.assertEqual(call("quorvelin_python_delete", client, key, len(key))[0], DELETED)

    def test_an_oversized_value_is_refused_and_not_stored(self):
        client = self.connect()
        key = cbor("big")
        value = cbor(bytes(64 * 1024 * 1024))
        kind, data = call("quorvelin_python_set", client, key, len(key), value, len(value))
        self.assertEqual(kind, RESOURCE_EXHAUSTED, data)
        self.assertTrue(data.startswith(b"value transformation failed: "), data)
        self.assertEqual(call("quorvelin_python_get", client, key, len(key)), (NOT_FOUND, b""))

if __name__ == "__main__":
    unittest.main()
