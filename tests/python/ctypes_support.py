"""Loading libquorvelin_client.so (QUORVELIN_LIBRARY) with the signatures a test uses."""
import ctypes
import os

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


def load_library(signatures):
    """The library with each named export's (restype, argtypes) set."""
    lib = ctypes.CDLL(os.environ["QUORVELIN_LIBRARY"])
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib
