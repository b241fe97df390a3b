"""Loading libquorvelin_client.so (QUORVELIN_LIBRARY) through the quorvelin package's binding
module, reading its records, and a live test server for a test class."""
import ctypes
import os
import subprocess
import unittest

# The declarations are the package's own: one set, checked against the header.
from quorvelin._binding import (ConnectOptions, KeyringOptions, NamespaceDescriptor,  # noqa: F401
                                StructuredField, ValueKey)
from quorvelin import _binding


def load_library():
    """The library (QUORVELIN_LIBRARY) with every export's signature declared."""
    return _binding.load()


def read_record(lib, result):
    """((status, kind, category), data) of a native result record, which is then freed."""
    try:
        triple = (lib.quorvelin_client_result_status(result),
                  lib.quorvelin_client_result_kind(result),
                  lib.quorvelin_client_result_error_category(result))
        pointer = lib.quorvelin_client_result_data(result)
        length = lib.quorvelin_client_result_data_length(result)
        return triple, ctypes.string_at(pointer, length) if pointer else b""
    finally:
        lib.quorvelin_client_result_free(result)


class LiveServerTest(unittest.TestCase):
    """Starts the test server program (QUORVELIN_TESTSERVER) for the class and connects
    native clients to it over QUIC (selector 0) or TLS over TCP (selector 1). A subclass sets
    `lib` to a library loaded with the connect, free and result signatures."""

    lib = None

    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen(
            [os.environ["QUORVELIN_TESTSERVER"], "--tcp-port", "0", "--quic-port", "0"],
            stdout=subprocess.PIPE, text=True)
        fields = dict(field.split("=", 1) for field in cls.server.stdout.readline().split())
        cls.ports = {0: int(fields["quic_port"]), 1: int(fields["tcp_port"])}
        with open(fields["ca"], "rb") as ca:
            cls.ca = ca.read()

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=30)
        cls.server.stdout.close()

    def connect(self, transport):
        address = f"127.0.0.1:{self.ports[transport]}".encode()
        options = ConnectOptions(address=address, address_len=len(address),
                                 server_name=b"localhost", server_name_len=9,
                                 certificate=self.ca, certificate_len=len(self.ca),
                                 connect_timeout_ms=10000, request_timeout_ms=10000)
        result = self.lib.quorvelin_client_connect_transport(ctypes.byref(options), transport)
        client = self.lib.quorvelin_client_result_take_client(result)
        _, data = read_record(self.lib, result)
        self.assertIsNotNone(client, data)
        self.addCleanup(self.lib.quorvelin_client_free, client)
        return client
