#!/usr/bin/env python3
"""Instructions per GET of beside_hiredis_bench's C rows under callgrind, split by whose code
runs them: OpenSSL, the allocator, the client's own code (ours, or hiredis and its loop), and
the rest of the C and C++ runtime. Repeatable to a few instructions whatever the load, so a
cut of a hundred instructions per call shows where timings drown it.

Each row runs twice, with N and 5N requests (each run warms up with a tenth as many first);
the difference over the calls between them cancels the connect, the handshake and the SET.

    ./dev run -- python3 bench/get_instructions.py [--rows get-hiredis,get-tls-raw,get-tls]
        [--requests 500] [--top 30] [--build build/release]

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
    if ALLOCATOR.match(function):
        return "allocator"
    if any(part in obj for part in RUNTIME_OBJECTS):
        return "other runtime"
    return "own code"


def profile(args, row, port, ca, requests, directory):
    out = os.path.join(directory, f"{row}.{requests}.callgrind")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                    os.path.join(args.build, "bench", "beside_hiredis_bench"), "--row", row,
                    "--port", str(port), "--ca", ca, "--requests", str(requests)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return self_costs(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--rows", default="get-hiredis,get-tls-raw,get-tls")
    parser.add_argument("--requests", type=int, default=500)
    parser.add_argument("--top", type=int, default=30)
    args = parser.parse_args()
    short, long = args.requests, 5 * args.requests
    calls = (long + long // 10) - (short + short // 10)
    columns = ("OpenSSL", "allocator", "own code", "other runtime")
    with tempfile.TemporaryDirectory() as directory:
        redis, redis_port, redis_ca = start_redis(directory)
        ours, tcp_port, _, our_ca = start_testserver(args.build, directory, "4-7")
        try:
            tables = {}
            for row in args.rows.split(","):
                port, ca = (redis_port, redis_ca) if row == "get-hiredis" else (tcp_port, our_ca)
                before = profile(args, row, port, ca, short, directory)
                after = profile(args, row, port, ca, long, directory)
                tables[row] = {key: after[key] - before.get(key, 0) for key in after}
        finally:
            ours.kill()
            redis.kill()
    print(f"instructions per GET, ({long} - {short} requests, warm-ups included) / {calls}")
    print("| row | all | " + " | ".join(columns) + " |")
    print("|---|---:|" + "---:|" * len(columns))
    for row, costs in tables.items():
        split = collections.Counter()
        for (obj, function), count in costs.items():
            split[whose(obj, function)] += count
        cells = " | ".join(f"{split[c] / calls:,.0f}" for c in columns)
        print(f"| {row} | {sum(split.values()) / calls:,.0f} | {cells} |")
    for row, costs in tables.items():
        print(f"\n{row}: own code, the largest self counts per GET")
        own = sorted(((count, function) for (obj, function), count in costs.items()
                      if whose(obj, function) == "own code"), reverse=True)
        for count, function in own[:args.top]:
            print(f"{count / calls:8.0f}  {function[:140]}")


if __name__ == "__main__":
    main()
