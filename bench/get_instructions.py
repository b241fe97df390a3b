#!/usr/bin/env python3
"""Instructions per GET of beside_hiredis_bench's C rows under callgrind, split by whose code
runs them: OpenSSL, ngtcp2, the allocator, the client's own code (ours, or hiredis and its
loop), and the rest of the C and C++ runtime; then the largest functions, each with the
thread (caller or worker) that runs it. Repeatable to a few instructions whatever the load, so a
cut of a hundred instructions per call shows where timings drown it.

Each row runs twice, with N and 5N requests (each run warms up with a tenth as many first);
the difference over the calls between them cancels the connect, the handshake and the SET.
Rows: beside_hiredis_bench's (`get-quic-ngtcp2` is `get-quic` on QUORVELIN_QUIC_ENGINE=ngtcp2,
against the test server's ngtcp2 listener), and `async-quic` / `async-quic-ngtcp2`:
c_async_loop with --in-flight GETs in flight through the completion descriptor (no warm-up).

    ./dev run -- python3 bench/get_instructions.py [--rows get-hiredis,get-tls-raw,get-tls]
        [--requests 500] [--top 30] [--build build/release] [--in-flight 64]

Needs valgrind in the build environment (see bench/instructions_per_call.sh) and the
servers beside_hiredis.py starts (redis-server from Debian, our test server).
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from beside_hiredis import start_testserver  # noqa: E402
from callgrind_profile import own_costs  # noqa: E402
from reference_servers import start_redis  # noqa: E402

ALLOCATOR = re.compile(
    r"^(malloc|free|calloc|realloc|cfree|_int_malloc|_int_free|_int_realloc|unlink_chunk|"
    r"malloc_consolidate|sysmalloc|tcache|__libc_(malloc|free|calloc|realloc)|"
    r"operator new|operator delete)")
RUNTIME_OBJECTS = ("libc.so", "ld-linux", "libstdc++", "libgcc_s", "libm.so", "vdso")


def self_costs(path):
    """Instructions run in each (object, function) itself, from a callgrind profile."""
    costs = collections.Counter()
    with open(path, errors="replace") as profile:
        for obj, function, _, cost in own_costs(profile):
            if cost:
                costs[(obj, function)] += cost[0]
    return costs


def whose(obj, function):
    if "libssl" in obj or "libcrypto" in obj:
        return "OpenSSL"
    if "libngtcp2" in obj:
        return "ngtcp2"
    if ALLOCATOR.match(function):
        return "allocator"
    if any(part in obj for part in RUNTIME_OBJECTS):
        return "other runtime"
    return "own code"


def thread_role(costs):
    """caller or worker, from the functions a thread ran."""
    names = " ".join(function for _, function in costs)
    return "caller" if "(below main)" in names else "worker" \
        if "client_worker_main" in names or "spawn_client_worker" in names else "other"


def profile(args, row, port, ca, requests, directory):
    """Self costs per (thread role, object, function)."""
    out = os.path.join(directory, f"{row}.{requests}.callgrind")
    engine = "ngtcp2" if row.endswith("-ngtcp2") else "openssl"
    if row.startswith("async-quic"):
        # 64 in flight through the completion descriptor, as tls_pipelining_bench.py --quic.
        command = [os.path.join(args.build, "bench", "c_async_loop"), f"127.0.0.1:{port}", ca,
                   "0", str(requests), str(args.in_flight), "epoll"]
    else:
        command = [os.path.join(args.build, "bench", "beside_hiredis_bench"), "--row",
                   row.removesuffix("-ngtcp2"), "--port", str(port), "--ca", ca, "--requests",
                   str(requests)]
    subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                    f"--callgrind-out-file={out}"] + command,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env={**os.environ, "QUORVELIN_QUIC_ENGINE": engine})
    costs = collections.Counter()
    for name in os.listdir(directory):
        if name.startswith(os.path.basename(out) + "-"):
            thread = self_costs(os.path.join(directory, name))
            role = thread_role(thread)
            for (obj, function), count in thread.items():
                costs[(role, obj, function)] += count
    return costs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--rows", default="get-hiredis,get-tls-raw,get-tls")
    parser.add_argument("--requests", type=int, default=500)
    parser.add_argument("--top", type=int, default=30)
    parser.add_argument("--in-flight", type=int, default=64, help="async-quic rows")
    parser.add_argument("--keep", help="a directory to keep the profiles in")
    args = parser.parse_args()
    short, long = args.requests, 5 * args.requests
    # beside_hiredis_bench warms up with a tenth as many first; c_async_loop does not.
    warmed = (long + long // 10) - (short + short // 10)
    calls_of = {row: long - short if row.startswith("async-") else warmed
                for row in args.rows.split(",")}
    columns = ("OpenSSL", "ngtcp2", "allocator", "own code", "other runtime")
    with tempfile.TemporaryDirectory() as scratch:
        directory = os.path.abspath(args.keep) if args.keep else scratch
        os.makedirs(directory, exist_ok=True)
        redis, redis_port, redis_ca = start_redis(directory)
        ours, tcp_port, quic_port, our_ca = start_testserver(args.build, directory, "4-7")
        try:
            tables = {}
            for row in args.rows.split(","):
                port, ca = ((redis_port, redis_ca) if row == "get-hiredis" else
                            (quic_port, our_ca) if "quic" in row else (tcp_port, our_ca))
                before = profile(args, row, port, ca, short, directory)
                after = profile(args, row, port, ca, long, directory)
                tables[row] = {key: after[key] - before.get(key, 0) for key in after}
        finally:
            ours.kill()
            redis.kill()
    print(f"instructions per GET, the difference of {long} and {short} requests per call")
    print("| row | all | " + " | ".join(columns) + " |")
    print("|---|---:|" + "---:|" * len(columns))
    for row, costs in tables.items():
        calls = calls_of[row]
        split = collections.Counter()
        for (_, obj, function), count in costs.items():
            split[whose(obj, function)] += count
        cells = " | ".join(f"{split[c] / calls:,.0f}" for c in columns)
        print(f"| {row} | {sum(split.values()) / calls:,.0f} | {cells} |")
    for row, costs in tables.items():
        calls = calls_of[row]
        roles = collections.Counter()
        for (role, _, _), count in costs.items():
            roles[role] += count
        print(f"\n{row}: per thread " +
              ", ".join(f"{role} {count / calls:,.0f}" for role, count in roles.most_common()))
        print(f"{row}: the largest self counts per GET (thread, whose, function)")
        top = sorted(((count, role, whose(obj, function), function)
                      for (role, obj, function), count in costs.items()), reverse=True)
        for count, role, owner, function in top[:args.top]:
            print(f"{count / calls:8.0f}  {role:6} {owner:13} {function[:120]}")


if __name__ == "__main__":
    main()
