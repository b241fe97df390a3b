"""Loading libquorvelin_client.so (QUORVELIN_LIBRARY) with the signatures a test uses."""
import ctypes
import os
import subprocess
import unittest

u8, u32, u64, size = ctypes.c_uint8, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_size_t
bytes_p = ctypes.c_char_p


class ConnectOptions(ctypes.Structure):
    _fields_ = [
        ("address", bytes_p), ("address_len", size),
        ("server_name", bytes_p), ("server_name_len", size),
        ("certificate", bytes_p), ("certificate_len", size),
        ("client_certificate_chain", bytes_p), ("client_certificate_chain_len", size),
        ("client_private_key", bytes_p), ("client_private_key_len", size),
        ("data_protection_key", bytes_p), ("data_protection_key_len", size),
        ("compression_enabled", u8), ("compression_level", u32),
        ("compression_min_bytes", u64), ("compression_min_savings", u64),
        ("encryption_profile", u32),
        ("connect_timeout_ms", u64), ("request_timeout_ms", u64),
        ("retry_max_attempts", u64), ("max_in_flight", u64),
    ]


class StructuredField(ctypes.Structure):
    _fields_ = [("data", bytes_p), ("len", size), ("present", u8)]


assert ctypes.sizeof(ConnectOptions) == 160
assert ctypes.sizeof(StructuredField) == 24


# The result-record accessors every test reads its results with (read_record).
RESULT_SIGNATURES = {
    "quorvelin_client_result_status": (u32, [ctypes.c_void_p]),
    "quorvelin_client_result_kind": (u32, [ctypes.c_void_p]),
    "quorvelin_client_result_error_category": (u32, [ctypes.c_void_p]),
    "quorvelin_client_result_data": (ctypes.c_void_p, [ctypes.c_void_p]),
    "quorvelin_client_result_data_length": (size, [ctypes.c_void_p]),
    "quorvelin_client_result_take_client": (ctypes.c_void_p, [ctypes.c_void_p]),
    "quorvelin_client_result_free": (None, [ctypes.c_void_p]),
}


def load_library(signatures):
    """The library with each named export's (restype, argtypes) set, the result accessors
    included."""
    lib = ctypes.CDLL(os.environ["QUORVELIN_LIBRARY"])
    for name, (restype, argtypes) in {**RESULT_SIGNATURES, **signatures}.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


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
