"""Reads a callgrind profile's cost lines: each instruction's (or line's) own cost with the
object and function it ran in, the call lines' inclusive costs left out."""

import re

NAMED = re.compile(r"(c?)(ob|fn)=\((\d+)\)(?: (.*))?$")


def own_costs(lines):
    """Yields (object, function, positions, costs) for each own-cost line; the positions are
    absolute (the profile's relative and repeated forms resolved)."""
    names = {"ob": {}, "fn": {}}
    current = {"ob": "", "fn": ""}
    fields = 1
    last = [0] * 8
    call_cost = False
    for line in lines:
        if line.startswith("positions:"):
            fields = len(line.split()) - 1
            continue
        named = NAMED.match(line.rstrip("\n"))
        if named:
            called, kind, number, name = named.groups()
            if name:
                names[kind][number] = name
            if not called:
                current[kind] = names[kind].get(number, "")
            continue
        if line.startswith("calls="):
            call_cost = True  # the next cost line is the call's, not its own
            continue
        if not line[:1] or line[0] not in "+-*0123456789":
            continue
        parts = line.split()
        position = []
        for i, text in enumerate(parts[:fields]):
            if text == "*":
                value = last[i]
            elif text[0] in "+-":
                step = int(text[1:], 0)
                value = last[i] + (step if text[0] == "+" else -step)
            else:
                value = int(text, 0)
            position.append(value)
        last[:len(position)] = position
        if call_cost:
            call_cost = False
            continue
        yield current["ob"], current["fn"], position, [int(c) for c in parts[fields:]]


def function_names(lines):
    """Every function a profile names."""
    return {m.group(4) for m in map(NAMED.match, lines) if m and m.group(2) == "fn" and m.group(4)}
