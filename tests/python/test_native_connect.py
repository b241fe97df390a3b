#!/usr/bin/env python3
"""The connect calls of the native C interface as a Python host uses them:
libquorvelin_client.so through ctypes, against the test server program, on both worker
transports (QUIC and TLS over TCP, both on the readiness runtime).

Environment: QUORVELIN_LIBRARY (the shared library), QUORVELIN_TESTSERVER (the server
program).
"""
import ctypes
import os
import unittest

import ctypes_support
from ctypes_support import ConnectOptions, KeyringOptions, ValueKey

OK, FAILED = 0, 3
KIND_ERROR, KIND_CONNECTED = 0, 8
CATEGORY_NONE, CATEGORY_INVALID_ARGUMENT = 0, 1
CONNECTED, INVALID = 0, 4
QUIC, TLS_OVER_TCP = 0, 1
# The platform keeps 15 bytes of a thread name.
WORKER_NAME = "quorvelin-client"[:15]


LIB = ctypes_support.load_library()


def read_result(result):
    """(status, kind, category, data) of a record, which is then freed."""
    triple, data = ctypes_support.read_record(LIB, result)
    return (*triple, data.decode())


def refused(text):
    return (FAILED, KIND_ERROR, CATEGORY_INVALID_ARGUMENT, text)


def thread_names():
    names = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as comm:
            names.append(comm.read().strip())
    return names


def workers():
    return thread_names().count(WORKER_NAME)


def options(address=b"", **fields):
    record = ConnectOptions(address=address, address_len=len(address))
    for name, value in fields.items():
        setattr(record, name, value)
    return record


class Refusals(unittest.TestCase):
    """Every refusal comes back before a worker thread is started."""

    def setUp(self):
        self.threads_before = len(os.listdir("/proc/self/task"))

    def tearDown(self):
        self.assertEqual(len(os.listdir("/proc/self/task")), self.threads_before)

    def test_version_state_and_free_of_null(self):
        self.assertEqual(LIB.quorvelin_client_abi_version(), 1)
        self.assertEqual(LIB.quorvelin_client_connection_state(None), INVALID)
        LIB.quorvelin_client_free(None)

    def test_null_records_come_before_the_selector(self):
        cases = [
            (LIB.quorvelin_client_connect_with_options, (None,),
             "connect options pointer must not be null"),
            (LIB.quorvelin_client_connect_transport, (None, 7),
             "connect options pointer must not be null"),
            (LIB.quorvelin_client_connect_transport, (ctypes.byref(options()), 4),
             "unsupported transport selector 4"),
            (LIB.quorvelin_client_connect_with_keyring_options, (None,),
             "keyring connect options pointer must not be null"),
            (LIB.quorvelin_client_connect_with_keyring_options_transport, (None, 7),
             "keyring connect options pointer must not be null"),
            (LIB.quorvelin_client_connect_with_keyring_options_transport,
             (ctypes.byref(KeyringOptions(version=1)), 4), "unsupported transport selector 4"),
        ]
        for function, args, text in cases:
            with self.subTest(text=text):
                self.assertEqual(read_result(function(*args)), refused(text))

    def test_record_checks_in_order(self):
        # Each step mends what the previous one was refused for.
        o = ConnectOptions(address_len=5, server_name_len=3, certificate_len=4,
                           client_certificate_chain_len=2, client_private_key_len=2,
                           data_protection_key_len=32, encryption_profile=7)
        steps = [
            ({}, "address pointer is null for 5 bytes"),
            ({"address": b"\xff", "address_len": 1},
             "address is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"),
            ({"address": b"127.0.0.1:1", "address_len": 11},
             "server name pointer is null for 3 bytes"),
            ({"server_name": b"\xfe", "server_name_len": 1},
             "server name is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"),
            ({"server_name_len": 0}, "certificate pointer is null for 4 bytes"),
            ({"certificate_len": 0}, "data protection key pointer is null for 32 bytes"),
            ({"data_protection_key": b"k" * 31, "data_protection_key_len": 31},
             "invalid client_root_key: must contain exactly 32 bytes, got 31"),
            ({"data_protection_key_len": 0},
             "client certificate chain pointer is null for 2 bytes"),
            ({"client_certificate_chain": b"ab"}, "client private key pointer is null for 2 bytes"),
            ({"client_private_key_len": 0},
             "client certificate chain and private key must be supplied together"),
            ({"client_certificate_chain_len": 0}, "unsupported encryption profile 7"),
            ({"encryption_profile": 2, "connect_timeout_ms": 1},
             "client timeouts must be greater than zero milliseconds"),
        ]
        for selector in range(4):
            for name in ("address", "server_name", "client_certificate_chain",
                         "data_protection_key"):
                setattr(o, name, None)
            o.address_len, o.server_name_len, o.certificate_len = 5, 3, 4
            o.client_certificate_chain_len, o.client_private_key_len = 2, 2
            o.data_protection_key_len, o.encryption_profile, o.connect_timeout_ms = 32, 7, 0
            for mend, text in steps:
                for name, value in mend.items():
                    setattr(o, name, value)
                with self.subTest(selector=selector, text=text):
                    self.assertEqual(
                        read_result(LIB.quorvelin_client_connect_transport(ctypes.byref(o),
                                                                           selector)),
                        refused(text))
        self.assertEqual(read_result(LIB.quorvelin_client_connect_with_options(ctypes.byref(o))),
                         refused("client timeouts must be greater than zero milliseconds"))

    def test_scalar_connects(self):
        address = b"127.0.0.1:1"
        self.assertEqual(
            read_result(LIB.quorvelin_client_connect(None, 3, None, 0, None, 0, None, 0,
                                                     0, 0, 0, 0, 1, 1)),
            refused("address pointer is null for 3 bytes"))
        self.assertEqual(
            read_result(LIB.quorvelin_client_connect(address, len(address), None, 0, None, 0,
                                                     b"k" * 32, 31, 0, 0, 0, 0, 1, 1)),
            refused("invalid client_root_key: must contain exactly 32 bytes, got 31"))
        self.assertEqual(
            read_result(LIB.quorvelin_client_connect(address, len(address), None, 0, None, 0,
                                                     None, 0, 0, 0, 0, 0, 1, 0)),
            refused("client timeouts must be greater than zero milliseconds"))
        # connect_ex: identity, profile, then retry and in-flight before the two timeouts.
        self.assertEqual(
            read_result(LIB.quorvelin_client_connect_ex(
                address, len(address), None, 0, None, 0, b"c", 1, None, 0, None, 0,
                0, 0, 0, 0, 0, 0, 0, 1, 1)),
            refused("client certificate chain and private key must be supplied together"))
        self.assertEqual(
            read_result(LIB.quorvelin_client_connect_ex(
                address, len(address), None, 0, None, 0, None, 0, None, 0, None, 0,
                0, 0, 0, 0, 3, 0, 0, 1, 1)),
            refused("unsupported encryption profile 3"))
        self.assertEqual(
            read_result(LIB.quorvelin_client_connect_ex(
                address, len(address), None, 0, None, 0, None, 0, None, 0, None, 0,
                0, 0, 0, 0, 0, 5, 5, 1, 0)),
            refused("client timeouts must be greater than zero milliseconds"))

    def test_keyring_checks_in_order(self):
        base = options(data_protection_key_len=32)
        key = b"\x01" * 32
        entries = (ValueKey * 2)()
        k = KeyringOptions(version=2, item_id_root_key_len=32, encryption_profile=3)

        def set_entries(*values):
            for index, (key_id, material, length) in enumerate(values):
                entries[index] = ValueKey(key_id, material, length)

        steps = [
            (lambda: None, "unsupported native ABI options version 2, expected 1"),
            (lambda: setattr(k, "version", 1), "keyring base options pointer must not be null"),
            (lambda: setattr(k, "base_options", ctypes.pointer(base)),
             "keyring base data_protection_key must be empty; configure item_id_root_key and "
             "value_keys"),
            (lambda: setattr(base, "data_protection_key_len", 0),
             "data protection key pointer is null for 32 bytes"),
            (lambda: (setattr(k, "item_id_root_key", b"r" * 5), setattr(k, "item_id_root_key_len", 5)),
             "invalid client_root_key: must contain exactly 32 bytes, got 5"),
            (lambda: setattr(k, "item_id_root_key_len", 0), "unsupported keyring encryption profile 3"),
            (lambda: (setattr(k, "encryption_profile", 0), setattr(k, "value_keys_len", 1)),
             "unprotected keyring values must not supply value keys"),
            (lambda: (setattr(k, "encryption_profile", 1), setattr(k, "value_keys_len", 0)),
             "protected keyring values require at least one value key"),
            (lambda: setattr(k, "value_keys_len", 2), "value_keys pointer is null for 2 entries"),
            (lambda: (setattr(k, "value_keys", entries), setattr(k, "value_keys_len", 0x555555555555556)),
             "value_keys array is too large"),
            (lambda: (set_entries((1, None, 32), (2, key, 32)), setattr(k, "value_keys_len", 2)),
             "value key pointer is null for 32 bytes"),
            (lambda: set_entries((1, key, 16)), "value key must contain exactly 32 bytes, got 16"),
            (lambda: set_entries((0, key, 32)), "invalid value key ID 0"),
            (lambda: set_entries((1, key, 32), (1, b"\x02" * 32, 32)),
             "value key ID 1, was already assigned different key material"),
            (lambda: (set_entries((1, key, 32), (1, key, 32)), setattr(k, "active_value_key_id", 9)),
             "value key unavailable: 9"),
            (lambda: (setattr(k, "active_value_key_id", 1), setattr(base, "address", None),
                      setattr(base, "address_len", 3)),
             "address pointer is null for 3 bytes"),
        ]
        for mend, text in steps:
            mend()
            with self.subTest(text=text):
                self.assertEqual(
                    read_result(LIB.quorvelin_client_connect_with_keyring_options(ctypes.byref(k))),
                    refused(text))
                self.assertEqual(
                    read_result(LIB.quorvelin_client_connect_with_keyring_options_transport(
                        ctypes.byref(k), 1)),
                    refused(text))


class LiveServer(ctypes_support.LiveServerTest):
    lib = LIB

    def options_for(self, transport):
        address = f"127.0.0.1:{self.ports[transport]}".encode()
        return options(address, server_name=b"localhost", server_name_len=9,
                       certificate=self.ca, certificate_len=len(self.ca),
                       connect_timeout_ms=10000, request_timeout_ms=10000)

    def take_client(self, result):
        self.assertEqual(LIB.quorvelin_client_result_status(result), OK)
        self.assertEqual(LIB.quorvelin_client_result_kind(result), KIND_CONNECTED)
        self.assertEqual(LIB.quorvelin_client_result_error_category(result), CATEGORY_NONE)
        client = LIB.quorvelin_client_result_take_client(result)
        self.assertIsNotNone(client)
        self.assertIsNone(LIB.quorvelin_client_result_take_client(result))
        LIB.quorvelin_client_result_free(result)
        return client

    def test_connect_state_and_free_on_both_transports(self):
        for transport in (QUIC, TLS_OVER_TCP):
            with self.subTest(transport=transport):
                before = workers()
                record = self.options_for(transport)
                client = self.take_client(
                    LIB.quorvelin_client_connect_transport(ctypes.byref(record), transport))
                self.assertEqual(LIB.quorvelin_client_connection_state(client), CONNECTED)
                # An idle TLS over TCP client has no worker until a job is queued.
                self.assertEqual(workers(), before + (transport == QUIC))
                LIB.quorvelin_client_free(client)
                self.assertEqual(workers(), before)

    def test_freeing_the_record_shuts_a_held_client_down(self):
        before = workers()
        record = self.options_for(QUIC)
        result = LIB.quorvelin_client_connect_with_options(ctypes.byref(record))
        self.assertEqual(LIB.quorvelin_client_result_kind(result), KIND_CONNECTED)
        self.assertEqual(workers(), before + 1)
        LIB.quorvelin_client_result_free(result)
        self.assertEqual(workers(), before)

    def test_scalar_and_keyring_connects(self):
        port = self.ports[QUIC]
        address = f"127.0.0.1:{port}".encode()
        key = b"\x05" * 32
        for result in (
                LIB.quorvelin_client_connect(address, len(address), b"localhost", 9, self.ca,
                                             len(self.ca), key, 32, 1, 0, 0, 0, 10000, 10000),
                LIB.quorvelin_client_connect_ex(address, len(address), b"localhost", 9, self.ca,
                                                len(self.ca), None, 0, None, 0, None, 0, 0, 0, 0,
                                                0, 2, 3, 16, 10000, 10000)):
            LIB.quorvelin_client_free(self.take_client(result))
        base = self.options_for(TLS_OVER_TCP)
        entries = (ValueKey * 1)(ValueKey(3, key, 32))
        keyring = KeyringOptions(version=1, base_options=ctypes.pointer(base), value_keys=entries,
                                 value_keys_len=1, active_value_key_id=3, encryption_profile=2)
        LIB.quorvelin_client_free(self.take_client(
            LIB.quorvelin_client_connect_with_keyring_options_transport(ctypes.byref(keyring),
                                                                        TLS_OVER_TCP)))

    def test_worker_failures_are_invalid_argument_records(self):
        before = workers()
        # The level as the caller gave it, also above the signed 32-bit range.
        for level in (23, 2**31, 2**32 - 1):
            with self.subTest(level=level):
                record = self.options_for(QUIC)
                record.compression_enabled, record.compression_level = 1, level
                self.assertEqual(
                    read_result(LIB.quorvelin_client_connect_with_options(ctypes.byref(record))),
                    refused(f"value transformation failed: Zstandard level {level} is outside "
                            "the supported range"))
        record = self.options_for(TLS_OVER_TCP)
        record.max_in_flight = 1 << 32
        self.assertEqual(
            read_result(LIB.quorvelin_client_connect_transport(ctypes.byref(record),
                                                               TLS_OVER_TCP)),
            refused("invalid max_in_flight: must not exceed u32::MAX"))
        self.assertEqual(workers(), before)


if __name__ == "__main__":
    unittest.main()
