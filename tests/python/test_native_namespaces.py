#!/usr/bin/env python3
"""The namespace calls of the native C interface as a Python host uses them:
libquorvelin_client.so through ctypes, against the test server program, on both worker
transports (QUIC and TLS over TCP).

Environment: QUORVELIN_LIBRARY (the shared library), QUORVELIN_TESTSERVER (the server
program).
"""
import ctypes
import struct
import unittest

import ctypes_support
from ctypes_support import ConnectOptions, NamespaceDescriptor as Descriptor

OK, NOT_FOUND, MUTATION_OUTCOME, FAILED = 0, 1, 2, 3
KIND_ERROR, KIND_DONE, KIND_VALUE, KIND_CREATED, KIND_CONNECTED = 0, 1, 2, 4, 8
CATEGORY_NONE, CATEGORY_INVALID_ARGUMENT, CATEGORY_SERVER = 0, 1, 5
TRANSPORT_QUIC, TRANSPORT_TLS_OVER_TCP = 0, 1


LIB = ctypes_support.load_library()


def read_result(result):
    return ctypes_support.read_record(LIB, result)


def decode(data):
    out = Descriptor()
    assert LIB.quorvelin_client_namespace_descriptor_decode(data, len(data), ctypes.byref(out)) == 0
    return out


def descriptor_bytes(namespace_id, revision, policy, ttl=b""):
    return struct.pack(">QQB", namespace_id, revision, policy) + ttl


class DescriptorDecode(unittest.TestCase):
    def test_valid_descriptor_fills_every_field(self):
        out = decode(descriptor_bytes(7, 3, 0x1D, bytes([0x05])))
        self.assertEqual((out.namespace_id, out.revision, out.default_ttl_milliseconds), (7, 3, 5))
        self.assertEqual((out.default_expiration, out.expiration_override, out.default_eviction,
                          out.eviction_override), (1, 1, 1, 1))

    def test_malformed_descriptors_fail_and_leave_out_untouched(self):
        cases = [b"", bytes(16), descriptor_bytes(0, 1, 0), descriptor_bytes(1, 0, 0),
                 descriptor_bytes(1, 1, 0x20), descriptor_bytes(1, 1, 0x02),
                 descriptor_bytes(1, 1, 0x01), descriptor_bytes(1, 1, 0x01, b"\x00"),
                 descriptor_bytes(1, 1, 0) + b"\x00"]
        for data in cases:
            with self.subTest(data=data):
                out = Descriptor(namespace_id=99, revision=98)
                self.assertEqual(LIB.quorvelin_client_namespace_descriptor_decode(
                    data, len(data), ctypes.byref(out)), 1)
                self.assertEqual((out.namespace_id, out.revision), (99, 98))
        self.assertEqual(LIB.quorvelin_client_namespace_descriptor_decode(
            descriptor_bytes(1, 1, 0), 17, None), 1)
        self.assertEqual(LIB.quorvelin_client_namespace_descriptor_decode(
            None, 17, ctypes.byref(Descriptor())), 1)

    def test_calls_refuse_a_null_client(self):
        refused = ((FAILED, KIND_ERROR, CATEGORY_INVALID_ARGUMENT),
                   b"client pointer must not be null")
        self.assertEqual(read_result(LIB.quorvelin_client_namespace_open(None, b"n", 1, 1, 0, 0)),
                         refused)
        self.assertEqual(read_result(
            LIB.quorvelin_client_namespace_update_policy(None, 1, 1, 0, 0)), refused)
        self.assertEqual(read_result(LIB.quorvelin_client_namespace_delete(None, 1, 1)), refused)


class LiveServer(ctypes_support.LiveServerTest):
    lib = LIB

    def test_open_update_delete_on_both_transports(self):
        for transport in (TRANSPORT_QUIC, TRANSPORT_TLS_OVER_TCP):
            with self.subTest(transport=transport):
                client = self.connect(transport)
                name = f"python-{transport}".encode()

                triple, data = read_result(
                    LIB.quorvelin_client_namespace_open(client, name, len(name), 1, 0x05, 60000))
                self.assertEqual(triple, (MUTATION_OUTCOME, KIND_CREATED, CATEGORY_NONE), data)
                created = decode(data)
                self.assertEqual((created.revision, created.default_ttl_milliseconds,
                                  created.expiration_override), (1, 60000, 1))

                triple, again = read_result(
                    LIB.quorvelin_client_namespace_open(client, name, len(name), 0, 0, 0))
                self.assertEqual((triple, again), ((OK, KIND_DONE, CATEGORY_NONE), data))

                triple, text = read_result(
                    LIB.quorvelin_client_namespace_open(client, name, len(name), 0, 0x04, 0))
                self.assertEqual((triple, text),
                                 ((FAILED, KIND_ERROR, CATEGORY_INVALID_ARGUMENT),
                                  b"namespace policy requires create_if_missing"))

                triple, data = read_result(LIB.quorvelin_client_namespace_update_policy(
                    client, created.namespace_id, 1, 0x08, 0))
                self.assertEqual(triple, (OK, KIND_VALUE, CATEGORY_NONE), data)
                updated = decode(data)
                self.assertEqual((updated.revision, updated.default_expiration,
                                  updated.default_eviction), (2, 0, 1))

                triple, text = read_result(LIB.quorvelin_client_namespace_update_policy(
                    client, created.namespace_id, 1, 0x01, 0))
                self.assertEqual((triple, text), (
                    (FAILED, KIND_ERROR, CATEGORY_INVALID_ARGUMENT),
                    b"namespace policy is invalid: fixed namespace TTL is missing"))

                triple, text = read_result(
                    LIB.quorvelin_client_namespace_delete(client, created.namespace_id, 1))
                self.assertEqual(triple, (FAILED, KIND_ERROR, CATEGORY_SERVER), text)

                self.assertEqual(read_result(
                    LIB.quorvelin_client_namespace_delete(client, created.namespace_id, 2)),
                    ((OK, KIND_DONE, CATEGORY_NONE), b""))


if __name__ == "__main__":
    unittest.main()
