#!/usr/bin/env python3
"""Writes cmake/hot_code.ld: the library's functions that a request runs on every call, which
release builds place side by side at the start of .text.

A synchronous call crosses into the kernel several times, and on machines whose kernel
isolates its page tables each crossing empties the TLB: every page of code the call walks is
looked up again after each system call. Spread over the library, the C worker walked 62
pages of the library's code per TLS call and 83 per QUIC call; laid out together, 26 and 53.

The functions come from callgrind profiles of native_cost_bench's floor rows (TLS and QUIC),
taken the way bench/instructions_per_call.sh takes them: a --quick run and a full one, whose
difference is 2,550 calls a side. A function is hot when one of its instructions ran on at
least a third of those calls in the client's own threads (the caller and the C worker).

    ./dev run -- python3 bench/hot_code_order.py [BENCH_BINARY]

Needs valgrind in the build environment (see bench/instructions_per_call.sh). Run it again
when the request path changes much: a name that no longer exists matches nothing and costs
nothing, and a new hot function left out is only placed where it was before.
"""

import collections
import pathlib
import re
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from callgrind_profile import function_names, own_costs  # noqa: E402

ROWS = ("TLS GET 10 floor", "QUIC GET 10 floor")
CALLS = 2550  # calls a side of a full run beyond a --quick one
HOT_SHARE = 0.3
# Code that is not the library's: the benchmark's own and the test server's.
NOT_LIBRARY = ("5bench", "10testserver")
# A clone's or a coroutine's part carries its function's name before the first dot.
PART = re.compile(r"\..*$")


def profile(bench, row, out):
    """callgrind profiles of the row, per thread: quick and full."""
    runs = {}
    for mode in ("quick", "full"):
        where = out / row.replace(" ", "_") / mode
        where.mkdir(parents=True, exist_ok=True)
        for old in where.glob("callgrind.out.*"):
            old.unlink()
        flags = ["--quick"] if mode == "quick" else []
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--fair-sched=yes", "--demangle=no",
             "--dump-instr=yes", "--separate-threads=yes", str(bench.resolve()), *flags,
             "--only", row],
            cwd=where, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        runs[mode] = {p.name.rsplit("-", 1)[1]: p for p in where.glob("callgrind.out.*-*")}
    return runs


def instructions(path):
    """Per instruction address: times run, its function and object; and the functions named."""
    counts = collections.Counter()
    where = {}
    lines = path.read_text(errors="replace").splitlines()
    for obj, function, position, cost in own_costs(lines):
        counts[position[0]] += cost[0]
        where[position[0]] = (function, obj)
    return counts, where, function_names(lines)


def hot_functions(runs, binary_name, row):
    """Per client thread ("worker" or "caller"): the binary's functions run on every call,
    with their instructions per call. Prints the pages of its code each thread walks per
    call, as the binary is laid out now."""
    hot = {}
    for thread, full in sorted(runs["full"].items()):
        counts, where, named = instructions(full)
        if any("8job_loop" in n for n in named):
            role = "worker"
        elif any("quorvelin_client_execute" in n for n in named):
            role = "caller"
        else:
            continue  # the test server's and the floor's threads
        quick = instructions(runs["quick"][thread])[0] if thread in runs["quick"] else {}
        most = collections.Counter()
        run = collections.Counter()
        pages = set()
        for address, times in counts.items():
            function, obj = where[address]
            if function and obj and obj.endswith(binary_name):
                extra = times - quick.get(address, 0)
                most[function] = max(most[function], extra)
                run[function] += max(extra, 0)
                if extra >= CALLS * HOT_SHARE:
                    pages.add(address >> 12)
        print(f"{row}, {role} (thread {thread}): {len(pages)} pages of code per call")
        found = hot.setdefault(role, collections.Counter())
        for function, times in most.items():
            if times >= CALLS * HOT_SHARE:
                found[function] += run[function]
    return hot


def library_names(function):
    """The section-name stems of a profiled function, or none for code outside the library."""
    base = PART.sub("", function.split("'")[0])
    if not base.startswith("_Z") or any(n in base for n in NOT_LIBRARY):
        return []
    # Constructors and destructors are emitted under their base-object names.
    aliases = (base, base.replace("C1E", "C2E", 1), base.replace("D1Ev", "D2Ev", 1))
    return list(dict.fromkeys(aliases))


def main():
    checkout = pathlib.Path(__file__).resolve().parent.parent
    bench = pathlib.Path(sys.argv[1] if len(sys.argv) > 1
                         else checkout / "build/release/bench/native_cost_bench")
    out = checkout / "build/hot_code_order"
    # Each worker's path lies in one stretch: what only TLS runs, then what both run, then
    # what only QUIC runs; the caller's side of the call after them. Hottest first in each.
    tls = hot_functions(profile(bench, ROWS[0], out), bench.name, ROWS[0])
    quic = hot_functions(profile(bench, ROWS[1], out), bench.name, ROWS[1])
    tls_worker = tls.get("worker", collections.Counter())
    quic_worker = quic.get("worker", collections.Counter())
    caller = tls.get("caller", collections.Counter()) + quic.get("caller", collections.Counter())
    both = tls_worker.keys() & quic_worker.keys()
    groups = [
        [f for f, _ in tls_worker.most_common() if f not in quic_worker],
        [f for f, _ in (tls_worker + quic_worker).most_common() if f in both],
        [f for f, _ in quic_worker.most_common() if f not in tls_worker],
        [f for f, _ in caller.most_common()],
    ]
    bases = list(dict.fromkeys(b for group in groups for f in group for b in library_names(f)))
    lines = [f"  *(.text.{b} .text.{b}.*)\n" for b in bases]
    target = checkout / "cmake/hot_code.ld"
    target.write_text(
        "/* Written by bench/hot_code_order.py: the functions a request runs on every call,\n"
        "   placed first in .text: the TLS worker's, both workers', the QUIC worker's,\n"
        "   the caller's. */\n"
        ".text : {\n" + "".join(lines) + "}\n")
    print(f"{target}: {len(bases)} functions")


if __name__ == "__main__":
    main()
