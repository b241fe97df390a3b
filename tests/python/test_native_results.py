#!/usr/bin/env python3
"""The native result records as a C caller sees them through ctypes: the accessors'
answers for NULL, the incompatible-server record, and the one pair of data accessors that
serves both interfaces.

Environment: QUORVELIN_LIBRARY (the shared library).
"""
import ctypes
import unittest

import ctypes_support

FAILED = 3
ERROR = 0
PROTOCOL = 6
INTERNAL = 13
INCOMPATIBLE = b"incompatible server Vesk 0 namespace; expected namespace ID 1"


LIB = ctypes_support.load_library()


def address_of(name):
    return ctypes.cast(getattr(LIB, name), ctypes.c_void_p).value


class NativeResults(unittest.TestCase):
    def test_null_record_reads_the_defaults(self):
        self.assertEqual(LIB.quorvelin_client_result_status(None), FAILED)
        self.assertEqual(LIB.quorvelin_client_result_kind(None), ERROR)
        self.assertEqual(LIB.quorvelin_client_result_error_category(None), INTERNAL)
        self.assertIsNone(LIB.quorvelin_client_result_data(None))
        self.assertEqual(LIB.quorvelin_client_result_data_length(None), 0)
        self.assertIsNone(LIB.quorvelin_client_result_take_client(None))
        LIB.quorvelin_client_result_free(None)

    def test_incompatible_server_is_a_new_protocol_failure_each_time(self):
        first = LIB.quorvelin_client_result_incompatible_server()
        second = LIB.quorvelin_client_result_incompatible_server()
        try:
            self.assertTrue(first and second)
            self.assertNotEqual(first, second)
            for record in (first, second):
                self.assertEqual(LIB.quorvelin_client_result_status(record), FAILED)
                self.assertEqual(LIB.quorvelin_client_result_kind(record), ERROR)
                self.assertEqual(LIB.quorvelin_client_result_error_category(record), PROTOCOL)
                self.assertIsNone(LIB.quorvelin_client_result_take_client(record))
                # Both names of the data accessors read the native record.
                for prefix in ("quorvelin_client", "quorvelin_python"):
                    pointer = getattr(LIB, prefix + "_result_data")(record)
                    length = getattr(LIB, prefix + "_result_data_length")(record)
                    self.assertEqual(ctypes.string_at(pointer, length), INCOMPATIBLE)
        finally:
            LIB.quorvelin_client_result_free(first)
            LIB.quorvelin_client_result_free(second)

    def test_data_accessors_are_one_implementation_under_two_names(self):
        for suffix in ("_result_data", "_result_data_length"):
            self.assertEqual(address_of("quorvelin_client" + suffix),
                             address_of("quorvelin_python" + suffix))


if __name__ == "__main__":
    unittest.main()
