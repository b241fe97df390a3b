#!/usr/bin/env python3
"""Quickstart with the quorvelin package: quickstart.py HOST:PORT CA_FILE

CA_FILE: the PEM of the CA that signed the server's certificate for the name localhost (as
the C examples ask). Install the package first (README, "Using it from Python").
"""
import math
import sys
import time

import quorvelin


def step(name, call):
    started = time.perf_counter()
    result = call()
    print(f"  {name:<40} {result!r:<40} {(time.perf_counter() - started) * 1e6:8.0f} µs")
    return result


def main(address, ca):
    with quorvelin.connect(address, ca=ca, server_name="localhost", timeout=5,
                           namespace="quickstart", default_ttl=3600) as cache:
        print(f"connected to {address}, namespace {cache.namespace.name!r} "
              f"(id {cache.namespace.id})")
        step("ping", cache.ping)
        step("set greeting (bytes, 60 s)", lambda: cache.set("greeting", b"hello", ttl=60))
        step("get greeting", lambda: cache.get("greeting"))
        step("set only if absent", lambda: cache.set("greeting", b"again", if_absent=True))
        step("set user:1 (JSON, no expiry)", lambda: cache.set(
            "user:1", {"name": "Ada", "langs": ["en", "fr"]}, serializer="json", ttl=math.inf))
        step("get user:1", lambda: cache.get("user:1", serializer="json"))
        step("set 42 (CBOR under an integer key)", lambda: cache.set(
            42, {"bytes": b"\x00\x01", "n": -1}, serializer="cbor"))
        step("get 42", lambda: cache.get(42, serializer="cbor"))
        step("delete greeting", lambda: cache.delete("greeting"))
        step("get greeting, with a default", lambda: cache.get("greeting", "absent"))
        try:
            step("set user:2 only if present", lambda: cache.set("user:2", b"x", if_present=True))
        except quorvelin.OutcomeUnknown as error:
            # Only writes raise this: read the item back to learn what happened.
            print(f"  the write may or may not have happened: {error}")
    try:
        cache.get("greeting")
    except quorvelin.ClientClosed as error:
        print(f"after close: {type(error).__name__}: {error}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    try:
        main(sys.argv[1], sys.argv[2])
    except quorvelin.Error as error:
        sys.exit(f"{type(error).__name__}: {error}")
