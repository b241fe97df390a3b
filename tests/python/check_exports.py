#!/usr/bin/env python3
"""The shared library's dynamic symbol table holds exactly the public interface: the names
of the export map, each declared in the public header, and nothing else.

usage: check_exports.py LIBRARY EXPORT_MAP HEADER
"""
import re
import subprocess
import sys


def defined_dynamic_symbols(library):
    listing = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout
    # "<address> <type> <name>[@version]"
    return {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()}


def map_symbols(path):
    text = re.sub(r"/\*.*?\*/", "", open(path).read(), flags=re.S)
    global_part = text.split("global:", 1)[1].split("local:", 1)[0]
    return {name.strip() for name in global_part.split(";") if name.strip()}


def header_functions(path):
    return set(re.findall(r"\b(quorvelin_\w+)\s*\(", open(path).read()))


def main():
    library, export_map, header = sys.argv[1:4]
    exported = defined_dynamic_symbols(library)
    listed = map_symbols(export_map)
    declared = header_functions(header)
    failures = []
    if exported != listed:
        failures.append(f"exported but not listed: {sorted(exported - listed)}; "
                        f"listed but not exported: {sorted(listed - exported)}")
    if declared != listed:
        failures.append(f"declared but not listed: {sorted(declared - listed)}; "
                        f"listed but not declared: {sorted(listed - declared)}")
    if not listed:
        failures.append("the export map lists nothing")
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"{len(exported)} symbols, as listed and declared")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
