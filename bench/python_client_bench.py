#!/usr/bin/env python3
"""The Python package's cost over the C interface, against the test server on loopback.

    ./dev build --config release
    ./dev run -- python3 bench/python_client_bench.py [--build build/release] [--runs 5]

Rows, each run interleaved (the two sides of a row back to back, the order alternating):
- GET of 100 B, Python (`Client.get`) against the same GET from C (bench/c_get_loop.c):
  time per call and process CPU per call (both processes' own worker threads included), and
  the calling thread's CPU alone. The worker's CPU per call is the same library work on
  both sides, yet it is most of the process's CPU and varies by tens of microseconds from
  run to run on a shared machine; the calling thread's CPU is where the package's own cost
  shows without that noise;
- SET and GET of an 8-field dict: `serializer="json"` against `json` plus raw bytes;
- a 1 MiB SET and GET: the bytes Python allocates during each (tracemalloc), which shows
  how many copies of the value the Python side makes.
Prints the median and range over the runs of each figure and of each run's ratio.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

DICT = {"id": 1234567, "name": "Ada Lovelace", "email": "ada@example.com", "active": True,
        "score": 98.5, "tags": ["math", "poetry"], "address": {"city": "London"},
        "note": None}


def start_server(build, directory):
    program = os.path.join(build, "testserver", "quorvelin-testserver")
    process = subprocess.Popen([program, "--tcp-port", "0", "--quic-port", "0",
                                "--cert-dir", directory], stdout=subprocess.PIPE, text=True)
    fields = dict(f.split("=", 1) for f in process.stdout.readline().split())
    return process, {"quic": int(fields["quic_port"]), "tls": int(fields["tcp_port"])}, \
        fields["ca"]


def per_call(loop, count):
    """(wall ns, process CPU ns, calling thread CPU ns) per call."""
    wall, cpu, thread = time.perf_counter(), time.process_time(), time.thread_time()
    loop(count)
    return ((time.perf_counter() - wall) / count * 1e9,
            (time.process_time() - cpu) / count * 1e9,
            (time.thread_time() - thread) / count * 1e9)


def python_get(quorvelin, address, ca, transport, count):
    with quorvelin.Client(address, ca=ca, server_name="localhost",
                          transport=transport, timeout=10) as client:
        client.set("bench-py", b"v" * 100)

        def loop(n):
            get = client.get
            for _ in range(n):
                get("bench-py")
        loop(count // 10)
        return per_call(loop, count)


def c_get(build, address, ca, transport, count):
    done = subprocess.run([os.path.join(build, "bench", "c_get_loop"), address, ca,
                           "0" if transport == "quic" else "1", str(count), "100"],
                          check=True, capture_output=True, text=True,
                          env={**os.environ, "C_GET_LOOP_THREADS": "1"})
    out = done.stdout.split()
    # The calling thread is the one named after the program.
    caller = next(line.split()[3] for line in done.stderr.splitlines()
                  if line.startswith("thread c_get_loop "))
    return float(out[0]), float(out[1]), float(caller)


def json_rows(quorvelin, address, ca, count):
    with quorvelin.Client(address, ca=ca, server_name="localhost", timeout=10) as client:
        def package(n):
            for _ in range(n):
                client.set("bench-json", DICT, serializer="json")
                client.get("bench-json", serializer="json")

        def raw(n):
            for _ in range(n):
                client.set("bench-raw", json.dumps(DICT).encode())
                json.loads(client.get("bench-raw"))
        package(count // 10)
        raw(count // 10)
        return per_call(package, count)[0], per_call(raw, count)[0]


def copies(quorvelin, address, ca):
    """Bytes Python allocates at peak during a 1 MiB SET and during its GET."""
    value = b"m" * (1 << 20)
    with quorvelin.Client(address, ca=ca, server_name="localhost", timeout=30) as client:
        client.set("bench-mib", value)
        client.get("bench-mib")
        tracemalloc.start()
        client.set("bench-mib", value)
        set_peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.reset_peak()
        got = client.get("bench-mib")
        get_peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert got == value
    return set_peak, get_peak


def summary(values, unit=""):
    return (f"{statistics.median(values):9.2f}{unit} "
            f"({min(values):.2f}-{max(values):.2f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--count", type=int, default=20000)
    args = parser.parse_args()
    os.environ["QUORVELIN_LIBRARY"] = os.path.join(args.build, "libquorvelin_client.so")
    import quorvelin

    rows = {}
    with tempfile.TemporaryDirectory() as directory:
        server, ports, ca = start_server(args.build, directory)
        try:
            for run in range(args.runs):
                for transport in ("quic", "tls"):
                    address = f"127.0.0.1:{ports[transport]}"
                    sides = [("py", lambda: python_get(quorvelin, address, ca, transport,
                                                       args.count)),
                             ("c", lambda: c_get(args.build, address, ca, transport,
                                                 args.count))]
                    if run % 2:
                        sides.reverse()
                    measured = {name: side() for name, side in sides}
                    (py_ns, py_cpu, py_caller), (c_ns, c_cpu, c_caller) = \
                        measured["py"], measured["c"]
                    for name, figure in [("time py us", py_ns / 1e3), ("time C us", c_ns / 1e3),
                                         ("time ratio", py_ns / c_ns),
                                         ("CPU py us", py_cpu / 1e3), ("CPU C us", c_cpu / 1e3),
                                         ("CPU added us", (py_cpu - c_cpu) / 1e3),
                                         ("caller CPU py us", py_caller / 1e3),
                                         ("caller CPU C us", c_caller / 1e3),
                                         ("caller CPU added us", (py_caller - c_caller) / 1e3)]:
                        rows.setdefault(f"{transport} GET 100 B {name}", []).append(figure)
                package, raw = json_rows(quorvelin, f"127.0.0.1:{ports['quic']}", ca,
                                         args.count // 4)
                rows.setdefault("quic JSON dict set+get, package us", []).append(package / 1e3)
                rows.setdefault("quic JSON dict set+get, json+bytes us", []).append(raw / 1e3)
                rows.setdefault("quic JSON dict ratio", []).append(package / raw)
                set_peak, get_peak = copies(quorvelin, f"127.0.0.1:{ports['quic']}", ca)
                rows.setdefault("1 MiB SET: Python bytes allocated (KiB)", []).append(
                    set_peak / 1024)
                rows.setdefault("1 MiB GET: Python bytes allocated (KiB)", []).append(
                    get_peak / 1024)
                print(f"run {run + 1} done", file=sys.stderr)
        finally:
            server.terminate()
            server.wait()
    print(f"{'row':<45} {'median':>9} (range) over {args.runs} runs, {args.count} calls each")
    for name, values in rows.items():
        print(f"{name:<45} {summary(values)}")


if __name__ == "__main__":
    main()
