#!/usr/bin/env python3
"""Fails when the folders of a layer include each other in a circle (a -> b -> ... -> a).

Checked in the layers whose folders are subsystems of their own (data/sources, data/library,
packages/mpv_engine); folders are compared two levels deep and tests are left out."""
import os
import re
import sys

root = sys.argv[1]
layers = ["data", "capabilities", "packages"]
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder(path):
    parts = path.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else parts[0]


edges = {}
for layer in layers:
    for dirpath, _, files in os.walk(os.path.join(root, layer)):
        for name in files:
            if not name.endswith((".cpp", ".h")) or name.endswith("_test.cpp"):
                continue
            path = os.path.relpath(os.path.join(dirpath, name), root)
            with open(os.path.join(root, path), errors="replace") as f:
                for line in f:
                    m = include.match(line)
                    if not m or not os.path.exists(os.path.join(root, m.group(1))):
                        continue
                    a, b = folder(path), folder(m.group(1))
                    if a != b and a.split("/")[0] == b.split("/")[0]:
                        edges.setdefault(a, {}).setdefault(b, (path, m.group(1)))

state, stack, cycles = {}, [], []


def visit(node):
    state[node] = "open"
    stack.append(node)
    for nxt in sorted(edges.get(node, {})):
        if state.get(nxt) == "open":
            cycle = stack[stack.index(nxt):] + [nxt]
            cycles.append(cycle)
        elif nxt not in state:
            visit(nxt)
    stack.pop()
    state[node] = "done"


for node in sorted(edges):
    if node not in state:
        visit(node)

for cycle in cycles:
    print("include cycle: " + " -> ".join(cycle))
    for a, b in zip(cycle, cycle[1:]):
        src, dst = edges[a][b]
        print(f"  {src} includes {dst}")
sys.exit(1 if cycles else 0)
