#!/usr/bin/env python3
"""The asyncio client (quorvelin.aio) against C and against asyncio.to_thread, on loopback.

    ./dev build --config release
    ./dev run -- python3 bench/python_async_bench.py [--build build/release] [--runs 5]
                 [--cores 6,7]

The client process (the event loop and the library's worker) runs on the first core of
--cores, the test server on the second; with --loop-core only the loop thread (C: the
main thread) is kept to the first core while it measures, and the client's other threads
may run on both. Rows, each run interleaved (the sides of a row back
to back, their order rotating), per transport, GETs of 100 B with 64 in flight:
- quorvelin.aio: 64 tasks, each awaiting its GETs in turn;
- C, one thread on the completion descriptor with epoll (bench/c_async_loop.c);
- C, 64 threads each blocked in quorvelin_client_request_wait (the same program);
- asyncio.to_thread around the blocking Client.get, 64 tasks (the default executor);
as the rate, and CPU per request: the whole process, and for quorvelin.aio and C epoll the
loop thread alone (the rest is the library's worker). The loop thread's CPU includes the
library calls it makes; C epoll's loop thread makes the same calls, so the difference of the
two is Python's own cost.
Then the idle loop: 64 GETs pending on a server that holds its replies, the process's CPU
per second of wall time while the loop waits (and the same of a loop with no client).
Prints the median and range over the runs of each figure.
"""

import argparse
import asyncio
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
from python_client_bench import summary  # noqa: E402

IN_FLIGHT = 64
KEY = "bench-async"
VALUE = b"v" * 100


def spawn_server(build, directory, core, *extra):
    """The test server on `core`: (process, {"quic": port, "tls": port}, CA path)."""
    process = subprocess.Popen(
        [os.path.join(build, "testserver", "quorvelin-testserver"), "--tcp-port", "0",
         "--quic-port", "0", "--cert-dir", directory, *extra], stdout=subprocess.PIPE,
        text=True, preexec_fn=lambda: os.sched_setaffinity(0, {core}))
    fields = dict(f.split("=", 1) for f in process.stdout.readline().split())
    return process, {"quic": int(fields["quic_port"]), "tls": int(fields["tcp_port"])}, \
        fields["ca"]


# With --loop-core, the core the loop thread alone is pinned to while it measures; the
# threads it made before (the library's worker, the executor's) keep the process's cores.
LOOP_CORE = None


def measured(count, run):
    """(requests per second, process CPU ns per request, loop thread CPU ns per request)
    of awaiting `run()` on a fresh loop."""
    async def timed():
        await run(count // 10)  # warm up
        cores = os.sched_getaffinity(0)
        if LOOP_CORE is not None:
            os.sched_setaffinity(threading.get_native_id(), {LOOP_CORE})
        try:
            wall, cpu, loop = time.perf_counter(), time.process_time(), time.thread_time()
            await run(count)
            return (count / (time.perf_counter() - wall),
                    (time.process_time() - cpu) / count * 1e9,
                    (time.thread_time() - loop) / count * 1e9)
        finally:
            os.sched_setaffinity(threading.get_native_id(), cores)
    return timed()


async def in_flight(count, call):
    async def one_task(n):
        for _ in range(n):
            value = await call()
            assert value == VALUE
    await asyncio.gather(*(one_task(count // IN_FLIGHT) for _ in range(IN_FLIGHT)))


async def aio_side(quorvelin, address, ca, transport, count):
    async with quorvelin.aio.connect(address, ca=ca, server_name="localhost",
                                     transport=transport, timeout=10) as client:
        await client.set(KEY, VALUE)
        return await measured(count, lambda n: in_flight(n, lambda: client.get(KEY)))


async def to_thread_side(quorvelin, address, ca, transport, count):
    with quorvelin.Client(address, ca=ca, server_name="localhost", transport=transport,
                          timeout=10) as client:
        client.set(KEY, VALUE)
        return await measured(
            count, lambda n: in_flight(n, lambda: asyncio.to_thread(client.get, KEY)))


def c_side(build, address, ca, transport, count, mode):
    out = subprocess.run([os.path.join(build, "bench", "c_async_loop"), address, ca,
                          "0" if transport == "quic" else "1", str(count), str(IN_FLIGHT),
                          mode], check=True, capture_output=True, text=True).stdout.split()
    return tuple(float(field) for field in out)


async def idle(quorvelin, build, directory, core, window):
    """Process and loop-thread CPU ms per second while 64 GETs wait on held replies. The
    client is left open: the library's free lets each sent request run to its deadline, one
    after another (64 x the timeout), so the child process that runs this exits instead."""
    # The test server holds replies one after another, so each run has a server of its own.
    held, ports, ca = spawn_server(build, directory, core, "--reply-delay-us",
                                   str(int((window + 1) * 1e6)))
    client = await quorvelin.aio.connect(f"127.0.0.1:{ports['quic']}", ca=ca,
                                         server_name="localhost", timeout=window + 2)
    tasks = [asyncio.ensure_future(client.get(KEY)) for _ in range(IN_FLIGHT)]
    await asyncio.sleep(0.5)
    cpu, loop = time.process_time(), time.thread_time()
    await asyncio.sleep(window)
    figures = ((time.process_time() - cpu) / window * 1e3,
               (time.thread_time() - loop) / window * 1e3)
    assert not any(task.done() for task in tasks), "a held reply came back early"
    held.kill()
    held.wait()
    return figures


async def bare_loop(window):
    cpu = time.process_time()
    await asyncio.sleep(window)
    return (time.process_time() - cpu) / window * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--cores", default="6,7")
    parser.add_argument("--loop-core", action="store_true",
                        help="only the loop thread on the first core; the client's other "
                             "threads on both, beside the server")
    parser.add_argument("--idle-window", type=float, default=3.0)
    parser.add_argument("--idle-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    global LOOP_CORE
    client_core, server_core = (int(core) for core in args.cores.split(","))
    client_cores = {client_core}
    if args.loop_core:
        LOOP_CORE = client_core
        client_cores = {client_core, server_core}
        os.environ["BENCH_LOOP_CPU"] = str(client_core)
    os.environ["QUORVELIN_LIBRARY"] = os.path.join(args.build, "libquorvelin_client.so")
    import quorvelin.aio

    if args.idle_child:
        with tempfile.TemporaryDirectory() as directory:
            print(*asyncio.run(idle(quorvelin, args.build, directory, server_core,
                                    args.idle_window)), flush=True)
        os._exit(0)

    rows = {}

    def add(name, value):
        rows.setdefault(name, []).append(value)

    with tempfile.TemporaryDirectory() as directory:
        server, ports, ca = spawn_server(args.build, directory, server_core)
        os.sched_setaffinity(0, client_cores)
        try:
            for run in range(args.runs):
                for transport in ("quic", "tls"):
                    address = f"127.0.0.1:{ports[transport]}"
                    sides = [
                        ("aio", lambda: asyncio.run(aio_side(quorvelin, address, ca,
                                                             transport, args.count))),
                        ("C epoll", lambda: c_side(args.build, address, ca, transport,
                                                   args.count, "epoll")),
                        ("C threads", lambda: c_side(args.build, address, ca, transport,
                                                     args.count, "threads")),
                        ("to_thread", lambda: asyncio.run(to_thread_side(
                            quorvelin, address, ca, transport, args.count // 4))),
                    ]
                    sides = sides[run % len(sides):] + sides[:run % len(sides)]
                    got = {}
                    for name, side in sides:
                        began = time.perf_counter()
                        got[name] = side()
                        print(f"  {transport} {name}: {time.perf_counter() - began:.1f} s",
                              file=sys.stderr)
                    for name, (rate, cpu, loop) in got.items():
                        add(f"{transport} {name}: requests/s", rate)
                        add(f"{transport} {name}: CPU us/request", cpu / 1e3)
                        if name in ("aio", "C epoll"):
                            add(f"{transport} {name}: loop thread CPU us/request", loop / 1e3)
                    aio, epoll = got["aio"], got["C epoll"]
                    add(f"{transport} aio / C epoll rate", aio[0] / epoll[0])
                    add(f"{transport} aio / C threads rate", aio[0] / got["C threads"][0])
                    add(f"{transport} aio / to_thread rate", aio[0] / got["to_thread"][0])
                    add(f"{transport} aio Python's own CPU us/request", (aio[2] - epoll[2]) / 1e3)
                    add(f"{transport} aio library CPU us/request",
                        (aio[1] - aio[2] + epoll[2]) / 1e3)
                process, loop = (float(figure) for figure in subprocess.run(
                    [sys.executable, __file__, "--idle-child", "--build", args.build,
                     "--cores", args.cores, "--idle-window", str(args.idle_window)],
                    check=True, capture_output=True, text=True).stdout.split())
                add("idle, 64 pending: process CPU ms/s", process)
                add("idle, 64 pending: loop thread CPU ms/s", loop)
                add("idle, bare asyncio loop: process CPU ms/s",
                    asyncio.run(bare_loop(args.idle_window)))
                print(f"run {run + 1} done", file=sys.stderr)
        finally:
            server.terminate()
            server.wait()
    print(f"{'row':<48} {'median':>9} (range) over {args.runs} runs, {args.count} requests "
          f"each ({args.count // 4} for to_thread)")
    for name, values in rows.items():
        print(f"{name:<48} {summary(values)}")


if __name__ == "__main__":
    main()
