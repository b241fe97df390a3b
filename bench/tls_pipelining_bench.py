#!/usr/bin/env python3
"""Many requests in flight over TLS over TCP: our client one request at a time, our client
pipelined, and hiredis's asynchronous API against Debian's redis-server, on loopback; with
--quic, our client over QUIC on each engine too.

    ./dev build --config release
    ./dev run -- python3 bench/tls_pipelining_bench.py [--build build/release] [--runs 5]
                 [--in-flight 64 | --in-flight 1,8,64,256] [--cores 6,7] [--python]
                 [--quic] [--quic-server ngtcp2|openssl]

Each row makes GETs of one 100-byte value with IN_FLIGHT in flight, every answer checked:
- ours, TLS, one at a time: bench/c_async_loop.c, one thread on the completion descriptor
  with epoll, selector 1, against the test server;
- ours, TLS, pipelined: the same program, selector 1 + QUORVELIN_TRANSPORT_PIPELINED;
- hiredis, asynchronous API over TLS 1.3 (bench/hiredis_async_loop.c, its poll adapter)
  against redis-server, with a certificate made for the run in a temporary directory.
With --python two more rows: quorvelin.aio pipelined over TLS and redis.asyncio over TLS
(python3-redis, its connection pool), each IN_FLIGHT tasks awaiting their GETs in turn.
With --quic two more: ours over QUIC (selector 0) on each client engine
(QUORVELIN_QUIC_ENGINE=openssl, =ngtcp2), against the test server's QUIC listener of
--quic-server (ngtcp2 unless given), each also as a ratio to ours over TLS one at a time.
Each run measures the rows back to back, their order rotating. Prints per row the median and
range over the runs of the rate and the client process's CPU per request, and the median of
each run's ratio to hiredis (rate, CPU per request). With --cores the clients run on the
first core and both servers on the second.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from reference_servers import start_redis

KEY = "bench-async"


def pinned(core):
    return None if core is None else (lambda: os.sched_setaffinity(0, {core}))


def start_testserver(build, directory, core, quic_engine):
    process = subprocess.Popen(
        [os.path.join(build, "testserver", "quorvelin-testserver"), "--tcp-port", "0",
         "--quic-port", "0", "--cert-dir", directory], stdout=subprocess.PIPE, text=True,
        preexec_fn=pinned(core),
        env={**os.environ, "QUORVELIN_TESTSERVER_QUIC_ENGINE": quic_engine})
    fields = dict(f.split("=", 1) for f in process.stdout.readline().split())
    return process, int(fields["tcp_port"]), int(fields["quic_port"]), fields["ca"]


def run(command, core):
    out = subprocess.run(command, check=True, capture_output=True, text=True,
                         preexec_fn=pinned(core)).stdout.split()
    return float(out[0]), float(out[1])


PYTHON_ROW = r"""
import asyncio, os, ssl, sys, time
sys.path.insert(0, sys.argv[1])
side, address, ca, count, in_flight = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), \
    int(sys.argv[6])

async def main():
    if side == "ours":
        import quorvelin.aio
        client = await quorvelin.aio.connect(address, transport="tls", ca=ca, pipelining=True,
                                             timeout=10)
        get = client.get
        await client.set("bench-async", b"v" * 100)
    else:
        import redis.asyncio
        host, port = address.split(":")
        client = redis.asyncio.Redis(host=host, port=int(port), ssl=True, ssl_ca_certs=ca,
                                     max_connections=in_flight)
        get = client.get
        await client.set("bench-async", b"v" * 100)
    async def worker(n):
        for _ in range(n):
            if len(await get("bench-async")) != 100:
                raise SystemExit("wrong value")
    # Warmed first: a pool opens its connections on the first gather.
    await asyncio.gather(*(worker(4) for _ in range(in_flight)))
    wall, cpu = time.monotonic_ns(), time.process_time_ns()
    await asyncio.gather(*(worker(count // in_flight) for _ in range(in_flight)))
    done = count // in_flight * in_flight
    wall, cpu = time.monotonic_ns() - wall, time.process_time_ns() - cpu
    print(done / wall * 1e9, cpu / done)
    if side == "ours":
        await client.close()
    else:
        await client.aclose()

asyncio.run(main())
"""


def summary(values, unit, digits=0):
    return (f"{statistics.median(values):,.{digits}f} {unit} "
            f"({min(values):,.{digits}f}-{max(values):,.{digits}f})")


def rows_at(options, in_flight, address, quic_address, ca, redis_port, redis_ca):
    """The command of each row at IN_FLIGHT, given its request count."""
    loop = os.path.join(options.build, "bench", "c_async_loop")
    reference = os.path.join(options.build, "bench", "hiredis_async_loop")
    rows = {
        "ours, TLS, one at a time": lambda n: [loop, address, ca, "1", str(n), str(in_flight),
                                               "epoll"],
        "ours, TLS, pipelined": lambda n: [loop, address, ca, "5", str(n), str(in_flight),
                                           "epoll"],
        "hiredis, asynchronous": lambda n: [reference, "localhost", str(redis_port), redis_ca,
                                            str(n), str(in_flight)],
    }
    if options.quic:
        for engine in ("openssl", "ngtcp2"):
            rows[f"ours, QUIC, {engine} engine"] = lambda n, engine=engine: [
                "env", f"QUORVELIN_QUIC_ENGINE={engine}", loop, quic_address, ca, "0", str(n),
                str(in_flight), "epoll"]
    if options.python:
        package = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")
        tls_port = address.rsplit(":", 1)[1]
        os.environ["QUORVELIN_LIBRARY"] = os.path.join(options.build, "libquorvelin_client.so")
        rows["quorvelin.aio, TLS, pipelined"] = lambda n: [
            sys.executable, "-c", PYTHON_ROW, package, "ours", f"localhost:{tls_port}", ca,
            str(n), str(in_flight)]
        rows["redis.asyncio, TLS"] = lambda n: [
            sys.executable, "-c", PYTHON_ROW, package, "redis", f"localhost:{redis_port}",
            redis_ca, str(n), str(in_flight)]
    return rows


def measure(options, in_flight, rows, client_core):
    """Runs the rows interleaved and prints each one's median and range."""
    # A first short run per row sizes its count to about --seconds.
    counts = {}
    for name, command in rows.items():
        rate, _ = run(command(max(256, 32 * in_flight)), client_core)
        counts[name] = max(2000, int(rate * options.seconds) // in_flight * in_flight)
    results = {name: [] for name in rows}
    names = list(rows)
    for number in range(options.runs):
        order = names[number % len(names):] + names[:number % len(names)]
        for name in order:
            results[name].append(run(rows[name](counts[name]), client_core))

    print(f"GET of 100 B, {in_flight} in flight, TLS 1.3 on loopback, "
          f"{options.runs} runs (median and range)")
    base = results["hiredis, asynchronous"]
    for name in names:
        rates = [r for r, _ in results[name]]
        cpus = [c / 1000 for _, c in results[name]]
        rate_ratio = statistics.median(r / b for (r, _), (b, _) in zip(results[name], base))
        cpu_ratio = statistics.median(c / b for (_, c), (_, b) in zip(results[name], base))
        print(f"  {name:<30} {summary(rates, '/s')}, CPU {summary(cpus, 'us', 2)}"
              f" per request; vs hiredis: rate {rate_ratio:.2f}x, CPU {cpu_ratio:.2f}x",
              flush=True)
    tls = results["ours, TLS, one at a time"]
    for name in [name for name in names if "QUIC" in name]:
        rate_ratios = [r / b for (r, _), (b, _) in zip(results[name], tls)]
        cpu_ratios = [c / b for (_, c), (_, b) in zip(results[name], tls)]
        print(f"  {name:<30} vs ours over TLS one at a time: rate "
              f"{summary(rate_ratios, 'x', 2)}, CPU {summary(cpu_ratios, 'x', 2)}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--in-flight", default="64",
                        help="requests in flight, or several levels: 1,8,64,256")
    parser.add_argument("--seconds", type=float, default=1.0,
                        help="about how long each row measures in a run")
    parser.add_argument("--cores", help="CLIENT,SERVER cores")
    parser.add_argument("--python", action="store_true",
                        help="also quorvelin.aio and redis.asyncio")
    parser.add_argument("--quic", action="store_true",
                        help="also ours over QUIC on each client engine")
    parser.add_argument("--quic-server", choices=("openssl", "ngtcp2"), default="ngtcp2",
                        help="the test server's QUIC listener")
    options = parser.parse_args()
    levels = [int(level) for level in options.in_flight.split(",")]
    client_core = server_core = None
    if options.cores:
        client_core, server_core = (int(c) for c in options.cores.split(","))
    if shutil.which("redis-server") is None:
        sys.exit("redis-server is not installed")

    directory = tempfile.mkdtemp(prefix="tls-pipelining-bench-")
    servers = []
    try:
        testserver, tls_port, quic_port, ca = start_testserver(options.build, directory,
                                                               server_core, options.quic_server)
        servers.append(testserver)
        redis, redis_port, redis_ca = start_redis(directory, server_core)
        servers.append(redis)
        address = f"127.0.0.1:{tls_port}"
        for in_flight in levels:
            measure(options, in_flight,
                    rows_at(options, in_flight, address, f"127.0.0.1:{quic_port}", ca,
                            redis_port, redis_ca), client_core)
    finally:
        for process in servers:
            process.terminate()
            process.wait()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
