#!/usr/bin/env python3
"""The synchronous execute calls of the C interface as a Python caller uses them:
libquorvelin_client.so through ctypes, against the test server program, on both worker
transports (QUIC and TLS over TCP).

Environment: QUORVELIN_LIBRARY (the shared library), QUORVELIN_TESTSERVER (the server
program).
"""
import ctypes
import unittest

import ctypes_support
from ctypes_support import ConnectOptions, StructuredField

QUIC, TLS_OVER_TCP = 0, 1
GET, SET, DELETE, PING = 2, 3, 4, 1
GET_JSON, SET_JSON, GET_STRUCTURED, SET_STRUCTURED = 16, 17, 18, 19
KEY_SPEC_TEXT = 0

DONE, VALUE, ABSENT = (0, 1, 0), (0, 2, 0), (1, 3, 0)
CREATED, REPLACED, NOT_STORED, DELETED, DELETE_NOT_FOUND = (
    (2, 4, 0), (2, 5, 0), (2, 9, 0), (2, 6, 0), (2, 7, 0))
REFUSED, CONFIGURATION = (3, 0, 1), (3, 0, 2)


LIB = ctypes_support.load_library()


def read(result):
    return ctypes_support.read_record(LIB, result)


def text_key(text):
    encoded = text.encode()
    return bytes([0x60 + len(encoded)]) + encoded


class NativeExecute(ctypes_support.LiveServerTest):
    lib = LIB

    def each_transport(self):
        return [(transport, self.connect(transport)) for transport in (QUIC, TLS_OVER_TCP)]

    def test_raw_calls_store_the_callers_bytes(self):
        for transport, client in self.each_transport():
            key = f"raw-{transport}".encode()

            def raw(op, value=b"", condition=0):
                return read(LIB.quorvelin_client_execute_raw(
                    client, op, key, len(key), value, len(value), condition, 0, 0))

            self.assertEqual(raw(GET), (ABSENT, b""))
            self.assertEqual(raw(SET, b"bytes \x00\xff"), (CREATED, b""))
            self.assertEqual(raw(SET, b"other", 1), (NOT_STORED, b""))
            self.assertEqual(raw(GET), (VALUE, b"bytes \x00\xff"))
            self.assertEqual(raw(DELETE), (DELETED, b""))
            self.assertEqual(raw(DELETE), (DELETE_NOT_FOUND, b""))
            self.assertEqual(read(LIB.quorvelin_client_execute_raw(
                client, PING, None, 0, None, 0, 0, 0, 0)), (DONE, b""))
            self.assertEqual(raw(SET_JSON, b'{"b":[1,2],"a":null}'), (CREATED, b""))
            self.assertEqual(raw(GET_STRUCTURED)[0], (3, 0, 7))  # JSON text is not CBOR
            self.assertEqual(raw(SET_STRUCTURED, b"\x82\x01\x02"), (REPLACED, b""))
            self.assertEqual(raw(GET_STRUCTURED), (VALUE, b"\x82\x01\x02"))

    def test_enveloped_typed_and_structured_calls(self):
        for transport, client in self.each_transport():
            name = f"typed-{transport}"
            key = text_key(name)
            cbor = b"\xa1\x61a\x01"

            def typed(op, value=b""):
                return read(LIB.quorvelin_client_execute_typed(
                    client, op, KEY_SPEC_TEXT, name.encode(), len(name), value, len(value),
                    0, 0, 0))

            self.assertEqual(typed(SET, b"first"), (CREATED, b""))
            # The typed text key and its canonical form name the same item.
            self.assertEqual(read(LIB.quorvelin_client_execute(
                client, GET, key, len(key), None, 0, 0, 0, 0)), (VALUE, b"first"))
            self.assertEqual(read(LIB.quorvelin_client_execute_with_options(
                client, SET, key, len(key), b"second", 6, 0x02, 0)), (REPLACED, b""))
            self.assertEqual(typed(GET), (VALUE, b"second"))

            skey = text_key(f"fields-{transport}")
            entries = (StructuredField * 2)(StructuredField(skey, len(skey), 1),
                                            StructuredField(cbor, len(cbor), 1))
            self.assertEqual(read(LIB.quorvelin_client_execute_fields(client, SET, entries, 2)),
                             (CREATED, b""))
            self.assertEqual(read(LIB.quorvelin_client_execute_unary(client, GET, skey, len(skey))),
                             (VALUE, cbor))
            self.assertEqual(typed(DELETE), (DELETED, b""))

    def test_refusals_carry_their_texts(self):
        client = self.connect(QUIC)
        key = text_key("k")
        cases = [
            (LIB.quorvelin_client_execute(None, GET, key, len(key), None, 0, 0, 0, 0),
             b"client pointer must not be null"),
            (LIB.quorvelin_client_execute(client, 10, key, len(key), None, 0, 0, 0, 0),
             b"unsupported operation 10"),
            (LIB.quorvelin_client_execute(client, GET, key, len(key), b"v", 1, 0, 0, 0),
             b"operation does not accept a value"),
            (LIB.quorvelin_client_execute_raw(client, GET, b"x" * 33, 33, None, 0, 0, 0, 0),
             b"item_id must contain at most 32 bytes, got 33"),
            (LIB.quorvelin_client_execute_with_options(client, SET, key, len(key), None, 0,
                                                       0x40, 0),
             b"request flags contain unknown bits 0x40"),
            (LIB.quorvelin_client_execute_typed(client, GET, 3, b"k", 1, None, 0, 0, 0, 0),
             b"unsupported key specification 3"),
            (LIB.quorvelin_client_execute_unary(client, SET, key, len(key)),
             b"structured unary ABI currently accepts only GET canonical-key bodies"),
        ]
        for result, text in cases:
            with self.subTest(text=text):
                self.assertEqual(read(result), (REFUSED, text))
        self.assertEqual(read(LIB.quorvelin_client_execute(client, 8, key, len(key), None, 0,
                                                           0, 0, 0)),
                         (CONFIGURATION,
                          b"invalid operation: unsupported operation from the generated Smithy "
                          b"contract"))


if __name__ == "__main__":
    unittest.main()
