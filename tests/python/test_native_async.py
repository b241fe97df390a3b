#!/usr/bin/env python3
"""Asynchronous requests of the C interface as a Python caller uses them: submit, poll,
wait, cancel and free request handles of libquorvelin_client.so through ctypes, against
the test server program, on both worker transports (QUIC and TLS over TCP).

Environment: QUORVELIN_LIBRARY (the shared library), QUORVELIN_TESTSERVER (the server
program).
"""
import ctypes
import time
import unittest

import ctypes_support
from ctypes_support import ConnectOptions, StructuredField

QUIC, TLS_OVER_TCP = 0, 1
PING, GET, SET, DELETE = 1, 2, 3, 4
KEY_SPEC_TEXT = 0
PENDING, READY, CANCELED, CONSUMED, INVALID = 0, 1, 2, 3, 4

VALUE, CREATED, DELETED = (0, 2, 0), (2, 4, 0), (2, 6, 0)
REFUSED, CLOSED = (3, 0, 1), (3, 0, 12)
ALREADY_CONSUMED = (CLOSED, b"request result was already consumed")
WAIT_TIMED_OUT = ((3, 0, 3), b"request wait timed out")
FOREVER = 2 ** 64 - 1


LIB = ctypes_support.load_library()


def read(result):
    return ctypes_support.read_record(LIB, result)


def wait(request, timeout_ms=30000):
    return read(LIB.quorvelin_client_request_wait(request, timeout_ms))


class HandlesWithoutServer(unittest.TestCase):
    def test_null_handle(self):
        self.assertEqual(LIB.quorvelin_client_request_poll(None), INVALID)
        self.assertEqual(LIB.quorvelin_client_request_cancel(None), INVALID)
        for function in (LIB.quorvelin_client_request_wait,
                         LIB.quorvelin_client_request_wait_mutation):
            self.assertEqual(read(function(None, 0)),
                             (REFUSED, b"request pointer must not be null"))
        LIB.quorvelin_client_request_free(None)

    def test_a_refused_submission_is_ready_with_its_failure(self):
        submissions = [
            LIB.quorvelin_client_execute_async(None, GET, 0, None, 0, None, 0, 0, 0, 0),
            LIB.quorvelin_client_execute_raw_async(None, GET, None, 0, None, 0, 0, 0, 0),
            LIB.quorvelin_client_execute_with_options_async(None, GET, 0, None, 0, None, 0, 0, 0),
            LIB.quorvelin_client_execute_structured_fields_async(None, GET, None, 0),
        ]
        for request in submissions:
            self.assertIsNotNone(request)
            self.assertEqual(LIB.quorvelin_client_request_poll(request), READY)
            self.assertEqual(wait(request, 0), (REFUSED, b"client pointer must not be null"))
            self.assertEqual(wait(request, 0), ALREADY_CONSUMED)
            self.assertEqual(LIB.quorvelin_client_request_cancel(request), CONSUMED)
            LIB.quorvelin_client_request_free(request)


class AsyncRequests(ctypes_support.LiveServerTest):
    lib = LIB

    def each_transport(self):
        for transport in (QUIC, TLS_OVER_TCP):
            with self.subTest(transport=transport):
                yield transport, self.connect(transport)

    def request(self, handle):
        self.assertIsNotNone(handle)
        self.addCleanup(LIB.quorvelin_client_request_free, handle)
        return handle

    def test_submit_poll_and_wait(self):
        for transport, client in self.each_transport():
            key = f"async-{transport}".encode()
            put = self.request(LIB.quorvelin_client_execute_raw_async(
                client, SET, key, len(key), b"one", 3, 0, 0, 0))
            self.assertEqual(read(LIB.quorvelin_client_request_wait_mutation(put, 30000)),
                             (CREATED, b""))
            get = self.request(LIB.quorvelin_client_execute_raw_async(
                client, GET, key, len(key), None, 0, 0, 0, 0))
            deadline = time.monotonic() + 30
            while LIB.quorvelin_client_request_poll(get) == PENDING:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.001)
            self.assertEqual(LIB.quorvelin_client_request_poll(get), READY)
            # Settled: cancel changes nothing.
            self.assertEqual(LIB.quorvelin_client_request_cancel(get), READY)
            self.assertEqual(wait(get, 0), (VALUE, b"one"))
            self.assertEqual(wait(get, 0), ALREADY_CONSUMED)
            self.assertEqual(LIB.quorvelin_client_request_poll(get), CONSUMED)

    def test_typed_and_structured_requests(self):
        for transport, client in self.each_transport():
            typed = self.request(LIB.quorvelin_client_execute_with_options_async(
                client, SET, KEY_SPEC_TEXT, f"typed-{transport}".encode(), 7, b"v", 1, 0x01, 0))
            self.assertEqual(wait(typed), (CREATED, b""))
            key = bytes([0x60 + 5]) + f"doc-{transport}".encode()
            value = b"\xa1\x61a\x01"  # {"a": 1}
            fields = (StructuredField * 2)(StructuredField(key, len(key), 1),
                                           StructuredField(value, len(value), 1))
            for operation, count, expected in ((SET, 2, (CREATED, b"")), (GET, 1, (VALUE, value)),
                                               (DELETE, 1, (DELETED, b""))):
                handle = self.request(LIB.quorvelin_client_execute_structured_fields_async(
                    client, operation, fields, count))
                self.assertEqual(wait(handle), expected)

    def test_wait_with_no_time_and_cancel(self):
        for transport, client in self.each_transport():
            key = f"cancel-{transport}".encode()
            handle = self.request(LIB.quorvelin_client_execute_raw_async(
                client, SET, key, len(key), b"x", 1, 0, 0, 0))
            first = wait(handle, 0)
            if first == WAIT_TIMED_OUT:
                # Still queued or running: cancel settles it one way or the other.
                state = LIB.quorvelin_client_request_cancel(handle)
                self.assertIn(state, (CANCELED, PENDING))
                if state == CANCELED:
                    self.assertIn(wait(handle, 0),
                                  (((4, 11, 9), b"request canceled"),
                                   ((5, 12, 10), b"mutation outcome is unknown after cancellation")))
                # What the worker side delivers, then nothing more.
                self.assertNotEqual(wait(handle, FOREVER), WAIT_TIMED_OUT)
            else:
                self.assertEqual(first, (CREATED, b""))
            self.assertEqual(wait(handle, 0), ALREADY_CONSUMED)

    def test_a_freed_request_still_runs(self):
        for transport, client in self.each_transport():
            key = f"freed-{transport}".encode()
            LIB.quorvelin_client_request_free(LIB.quorvelin_client_execute_raw_async(
                client, SET, key, len(key), b"kept", 4, 0, 0, 0))
            deadline = time.monotonic() + 30
            while True:
                check = self.request(LIB.quorvelin_client_execute_raw_async(
                    client, GET, key, len(key), None, 0, 0, 0, 0))
                got = wait(check)
                if got == (VALUE, b"kept"):
                    break
                self.assertLess(time.monotonic(), deadline, got)
                time.sleep(0.01)


if __name__ == "__main__":
    unittest.main()
