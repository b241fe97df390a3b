#!/usr/bin/env python3
"""Where a thread's instructions per request go, from two callgrind profiles of
quic_stacks_instructions.sh (the N1 and the N2 run of one cell): per function, inclusive
and self counts of the N2 run less the N1 run over the requests in between, and self
counts summed per shared object. Run inside the build environment (callgrind_annotate):

    ./dev run -- python3 bench/quic_stacks_profile.py SMALL_PROFILE LARGE_PROFILE REQUESTS
"""
import re
import subprocess
import sys
from collections import defaultdict

LINE = re.compile(r"^\s*([\d,]+) \([ \d.]+%\)\s+(.*?)(?: \[(.*)\])?$")


def counts(profile, inclusive):
    out = subprocess.run(
        ["callgrind_annotate", "--threshold=100", f"--inclusive={'yes' if inclusive else 'no'}",
         profile], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        match = LINE.match(line)
        if match and "PROGRAM TOTALS" not in line:
            name = match.group(2).split(":", 1)[-1]
            obj = (match.group(3) or "?").rsplit("/", 1)[-1]
            table[(name, obj)] = table.get((name, obj), 0) + int(match.group(1).replace(",", ""))
    return table


def per_request(small, large, requests):
    return {key: (large.get(key, 0) - small.get(key, 0)) / requests for key in large}


def main():
    small, large, requests = sys.argv[1], sys.argv[2], int(sys.argv[3])
    inclusive = per_request(counts(small, True), counts(large, True), requests)
    exclusive = per_request(counts(small, False), counts(large, False), requests)
    by_object = defaultdict(float)
    for (name, obj), value in exclusive.items():
        by_object[obj] += value
    print("self instructions per request by object")
    for obj, value in sorted(by_object.items(), key=lambda item: -item[1])[:8]:
        if value >= 50:
            print(f"  {value:9.0f}  {obj}")
    print("inclusive per request, named functions")
    for (name, obj), value in sorted(inclusive.items(), key=lambda item: -item[1])[:40]:
        if value >= 300 and not name.startswith("0x"):
            print(f"  {value:9.0f}  {name[:90]}  [{obj}]")
    print("inclusive per request, by theme")
    themes = {
        "locks": r"lock|mutex|CRYPTO_THREAD",
        "clock": r"clock_gettime|ossl_time_now|gettimeofday",
        "allocation": r"^(malloc|free|calloc|realloc|CRYPTO_malloc|CRYPTO_free|CRYPTO_zalloc)",
        "AEAD and header protection": r"^EVP_(Cipher|Encrypt|Decrypt)|gnutls_(aead|cipher)",
        "socket calls": r"^(recvmmsg|sendmmsg|recvmsg|sendmsg|poll|__poll|sendto|recvfrom|read|write)$",
        "error queue": r"^ERR_",
    }
    for theme, pattern in themes.items():
        matched = [(name, value) for (name, obj), value in inclusive.items()
                   if re.search(pattern, name) and value >= 20]
        top = sorted(matched, key=lambda item: -item[1])[:4]
        print(f"  {theme}: " + ", ".join(f"{name} {value:.0f}" for name, value in top))
    print("self per request, top")
    for (name, obj), value in sorted(exclusive.items(), key=lambda item: -item[1])[:25]:
        if value >= 200:
            print(f"  {value:9.0f}  {name[:90]}  [{obj}]")


if __name__ == "__main__":
    main()
