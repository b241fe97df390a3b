#!/usr/bin/env python3
"""Our client beside hiredis and redis-py: a synchronous GET of 100 B, one at a time.

    ./dev run -- cmake --build build/release --target beside_hiredis_bench \\
        idle_clients_memory_bench quorvelin-testserver quorvelin_client
    ./dev run -- python3 bench/beside_hiredis.py [--build build/release] [--runs 5]
        [--requests 20000] [--client-cpus 5,6] [--server-cpu 7] [--syscall-event 443]
        [--skip-memory] [--rows get-tls,py-tls,...] [--quic-server ngtcp2|openssl]

Starts redis-server over TLS 1.3 (a certificate made with openssl for the run; OpenSSL's
default key shares put X25519MLKEM768 first, and the negotiated group is printed) and our
test server, each pinned to --server-cpu; every client runs pinned to --client-cpus, in a
process of its own (bench/beside_hiredis_bench.cpp for the C rows). Rows, interleaved (the
order turns each run):
- C: ours over TLS (the C interface's GET, and the raw GET: no key hash, no envelope), ours
  over QUIC on each client engine (QUORVELIN_QUIC_ENGINE=openssl, =ngtcp2; the test
  server's QUIC listener is --quic-server's, ngtcp2 unless given), hiredis over TLS: wall
  and process CPU per request, each QUIC row also against ours over TLS, per thread its CPU,
  sleeps and system calls per request (the sys_enter tracepoint's number, given as
  --syscall-event where the build root mounts no tracefs);
- Python: `quorvelin.Client.get` over TLS and QUIC (the engine QUORVELIN_QUIC_ENGINE names,
  ngtcp2 unless set) against redis-py's `get` over TLS: wall and process CPU per call;
- memory: resident KiB per idle connected client past the first, 50 clients (ours from
  idle_clients_memory_bench against the same test server, on the engine QUORVELIN_QUIC_ENGINE
  names; hiredis with one shared TLS context), and where they are.
Prints each figure's median and range over the runs, and each run's ratio to hiredis or
redis-py (median and range): below 1 is ours the cheaper.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from reference_servers import start_redis

HERE = os.path.dirname(os.path.abspath(__file__))
C_ROWS = ["get-hiredis", "get-tls", "get-tls-raw", "get-quic", "get-quic-ngtcp2"]
PY_ROWS = ["py-redis", "py-tls", "py-quic"]
KEY = "beside-hiredis-py"


def negotiated_group(port, ca):
    done = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                           "-CAfile", ca, "-servername", "localhost", "-brief"],
                          input="", capture_output=True, text=True, timeout=10)
    found = re.search(r"(?:Negotiated TLS1.3 group|Server Temp Key): *(\S+)", done.stderr)
    return found.group(1) if found else "unknown"


def start_testserver(build, directory, cpu, quic_engine="ngtcp2"):
    program = os.path.join(build, "testserver", "quorvelin-testserver")
    process = subprocess.Popen(["taskset", "-c", cpu, program, "--tcp-port", "0",
                                "--quic-port", "0", "--cert-dir", directory],
                               stdout=subprocess.PIPE, text=True,
                               env={**os.environ, "QUORVELIN_TESTSERVER_QUIC_ENGINE": quic_engine})
    fields = dict(f.split("=", 1) for f in process.stdout.readline().split())
    return process, int(fields["tcp_port"]), int(fields["quic_port"]), fields["ca"]


def run_c_row(args, row, port, ca):
    engine = "ngtcp2" if row.endswith("-ngtcp2") else "openssl"
    command = ["taskset", "-c", args.client_cpus,
               os.path.join(args.build, "bench", "beside_hiredis_bench"), "--row",
               row.removesuffix("-ngtcp2"), "--port", str(port), "--ca", ca, "--requests",
               str(args.requests)]
    if args.syscall_event:
        command += ["--syscall-event", str(args.syscall_event)]
    out = subprocess.run(command, check=True, capture_output=True, text=True,
                         env={**os.environ, "QUORVELIN_QUIC_ENGINE": engine}).stdout
    figures, threads = {}, {}
    for line in out.splitlines():
        fields = dict(f.split("=", 1) for f in line.split())
        if "thread" in fields:
            name = "caller" if fields["thread"].startswith("beside_hiredis") else fields["thread"]
            threads[name] = fields
        else:
            figures = {k.removesuffix("_ns"): float(v) / 1e3 for k, v in fields.items()}
    return figures, threads


def python_row(row, port, ca, requests):
    """(wall us, process CPU us) per GET, in this process."""
    value = b"v" * 100
    if row == "py-redis":
        import redis
        client = redis.Redis(host="127.0.0.1", port=port, ssl=True, ssl_ca_certs=ca)
        close = client.close
    else:
        import quorvelin
        client = quorvelin.Client(f"127.0.0.1:{port}", ca=ca, server_name="localhost",
                                  transport=row[3:], timeout=10)
        close = client.close
    try:
        client.set(KEY, value)
        get = client.get
        for _ in range(requests // 10):
            get(KEY)
        wall, cpu = time.perf_counter(), time.process_time()
        for _ in range(requests):
            got = get(KEY)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        assert got == value
    finally:
        close()
    return wall / requests * 1e6, cpu / requests * 1e6


def run_python_row(args, row, port, ca):
    out = subprocess.run(["taskset", "-c", args.client_cpus, sys.executable, __file__,
                          "--python-row", row, "--port", str(port), "--ca", ca,
                          "--requests", str(args.requests)],
                         check=True, capture_output=True, text=True,
                         env={**os.environ, "QUORVELIN_LIBRARY":
                              os.path.join(args.build, "libquorvelin_client.so"),
                              "PYTHONPATH": os.path.join(HERE, "..", "python")}).stdout
    wall, cpu = out.split()
    return {"wall": float(wall), "cpu": float(cpu)}


def memory_rows(args, redis_port, redis_ca, tcp_port, quic_port, our_ca):
    rows = {}
    out = subprocess.run(["taskset", "-c", args.client_cpus,
                          os.path.join(args.build, "bench", "beside_hiredis_bench"),
                          "--row", "idle-hiredis", "--port", str(redis_port), "--ca", redis_ca,
                          "--clients", "50"], check=True, capture_output=True, text=True).stdout
    rows["hiredis, TLS"] = out.strip().split("=", 1)[1]
    for only, name in (("tls", "ours, TLS"), ("quic", "ours, QUIC")):
        out = subprocess.run(["taskset", "-c", args.client_cpus,
                              os.path.join(args.build, "bench", "idle_clients_memory_bench"),
                              "--clients", "50", "--idle-seconds", "2", "--only", only,
                              "--quic-port", str(quic_port), "--tcp-port", str(tcp_port),
                              "--ca", our_ca], check=True, capture_output=True, text=True).stdout
        found = re.search(r"per client past the first: (.*)", out)
        rows[name] = found.group(1) if found else out
    return rows


def summary(values):
    return f"{statistics.median(values):8.2f} ({min(values):.2f}-{max(values):.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--client-cpus", default="5,6")
    parser.add_argument("--server-cpu", default="7")
    parser.add_argument("--syscall-event", type=int, default=0)
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--rows", default=",".join(C_ROWS + PY_ROWS),
                        help="the rows to run, comma-separated (the reference's row is added)")
    parser.add_argument("--quic-server", choices=("openssl", "ngtcp2"), default="ngtcp2",
                        help="the test server's QUIC listener")
    parser.add_argument("--python-row", choices=PY_ROWS, help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--ca", help=argparse.SUPPRESS)
    args = parser.parse_args()
    rows = set(args.rows.split(","))
    unknown = rows - set(C_ROWS + PY_ROWS)
    if unknown:
        parser.error(f"unknown rows: {', '.join(sorted(unknown))}")
    rows |= {"get-hiredis"} if rows & set(C_ROWS) else set()
    rows |= {"py-redis"} if rows & set(PY_ROWS) else set()
    if args.python_row:
        print(*python_row(args.python_row, args.port, args.ca, args.requests))
        return

    figures = {}   # row -> figure -> [per run]
    ratios = {}    # row -> figure -> [per run]
    against_tls = {}  # QUIC row -> figure -> [per run], its ratio to ours over TLS
    threads = {}   # row -> thread -> field -> [per run]
    with tempfile.TemporaryDirectory() as directory:
        redis, redis_port, redis_ca = start_redis(directory, args.server_cpu)
        ours, tcp_port, quic_port, our_ca = start_testserver(args.build, directory,
                                                             args.server_cpu, args.quic_server)
        try:
            print(f"redis-server over TLS 1.3, group {negotiated_group(redis_port, redis_ca)}; "
                  f"servers on CPU {args.server_cpu}, clients on CPUs {args.client_cpus}; "
                  f"load average {os.getloadavg()[0]:.1f}", flush=True)
            targets = {"get-hiredis": redis_port, "get-tls": tcp_port, "get-tls-raw": tcp_port,
                       "get-quic": quic_port, "get-quic-ngtcp2": quic_port,
                       "py-redis": redis_port, "py-tls": tcp_port,
                       "py-quic": quic_port}
            for run in range(args.runs):
                order = [row for row in C_ROWS + PY_ROWS if row in rows]
                order = order[run % len(order):] + order[:run % len(order)]
                if run % 2:
                    order.reverse()
                measured = {}
                for row in order:
                    ca = redis_ca if targets[row] == redis_port else our_ca
                    if row in C_ROWS:
                        measured[row], by_thread = run_c_row(args, row, targets[row], ca)
                        for name, fields in by_thread.items():
                            for field in ("cpu_ns", "sleeps", "syscalls"):
                                if fields[field] != "-":
                                    threads.setdefault(row, {}).setdefault(name, {}).setdefault(
                                        field, []).append(float(fields[field]))
                    else:
                        measured[row] = run_python_row(args, row, targets[row], ca)
                for row, values in measured.items():
                    base = measured["py-redis" if row in PY_ROWS else "get-hiredis"]
                    for figure, value in values.items():
                        figures.setdefault(row, {}).setdefault(figure, []).append(value)
                        ratios.setdefault(row, {}).setdefault(figure, []).append(
                            value / base[figure])
                        if row.startswith("get-quic") and "get-tls" in measured:
                            against_tls.setdefault(row, {}).setdefault(figure, []).append(
                                value / measured["get-tls"][figure])
                print(f"run {run + 1} of {args.runs} done, load average "
                      f"{os.getloadavg()[0]:.1f}", file=sys.stderr, flush=True)
            memory = {} if args.skip_memory else memory_rows(args, redis_port, redis_ca,
                                                             tcp_port, quic_port, our_ca)
        finally:
            for process in (redis, ours):
                process.terminate()
                process.wait()

    names = {"get-hiredis": "C hiredis, TLS", "get-tls": "C ours, TLS",
             "get-tls-raw": "C ours, TLS, raw GET", "get-quic": "C ours, QUIC (OpenSSL)",
             "get-quic-ngtcp2": "C ours, QUIC (ngtcp2)",
             "py-redis": "Python redis-py, TLS", "py-tls": "Python ours, TLS",
             "py-quic": "Python ours, QUIC"}
    print(f"\nGET of 100 B, one at a time; median (range) over {args.runs} runs of "
          f"{args.requests} requests; ratio to hiredis (C) or redis-py (Python) per run")
    print(f"{'row':<24} {'wall us':>22} {'ratio':>20} {'CPU us':>22} {'ratio':>20}")
    for row in [row for row in C_ROWS + PY_ROWS if row in figures]:
        f, r = figures[row], ratios[row]
        print(f"{names[row]:<24} {summary(f['wall']):>22} {summary(r['wall']):>20} "
              f"{summary(f['cpu']):>22} {summary(r['cpu']):>20}")
    if against_tls:
        print(f"\nQUIC against ours over TLS, per run, median (range); QUIC listener "
              f"{args.quic_server}")
        print(f"{'row':<24} {'wall':>20} {'CPU':>20}")
        for row, r in against_tls.items():
            print(f"{names[row]:<24} {summary(r['wall']):>20} {summary(r['cpu']):>20}")
    print("\nper thread, per request: CPU us, sleeps, system calls (median over runs)")
    for row in C_ROWS:
        for name, fields in threads.get(row, {}).items():
            calls = (f"{statistics.median(fields['syscalls']):.2f}"
                     if "syscalls" in fields else "-")
            print(f"{names[row]:<24} {name:<18} {statistics.median(fields['cpu_ns']) / 1e3:7.2f}"
                  f" {statistics.median(fields['sleeps']):6.2f} {calls:>6}")
    if memory:
        print("\nresident KiB per idle connected client past the first, 50 clients")
        for name, text in memory.items():
            print(f"{name:<24} {text}")


if __name__ == "__main__":
    main()
