"""Loading libquorvelin_client.so (QUORVELIN_LIBRARY) with the signatures a test uses."""
import ctypes
import os


def load_library(signatures):
    """The library with each named export's (restype, argtypes) set."""
    lib = ctypes.CDLL(os.environ["QUORVELIN_LIBRARY"])
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib
