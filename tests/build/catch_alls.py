#!/usr/bin/env python3
"""Lists the catch-alls of the product code that swallow what they catch, and fails on one that
does not say why it stands.

A `catch (...)` carries the exception on when its block rethrows (`throw`, `rethrow_exception`)
or keeps it (`std::current_exception()`); any other one drops it, which is only right at a thread,
coroutine, callback or C edge, and then a comment on the catch line (or the block's first line)
says which edge. Tests and benchmarks are left out. `--list` prints every swallowing one."""
import os
import re
import sys

root = sys.argv[1]
listing = "--list" in sys.argv[2:]
skip = {"tests", "bench", "build", ".git", "node_modules"}
catch_all = re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)\s*\{")
carries = re.compile(r"\bthrow\b|rethrow_exception|current_exception\s*\(")


def block(text, start):
    """The text of the block whose `{` is at start, strings and comments left in."""
    depth = 0
    for i in range(start, len(text)):
        c = text[i]
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
    return text[start + 1:]


swallowing, unexplained = [], []
for dirpath, dirs, files in os.walk(root):
    rel = os.path.relpath(dirpath, root)
    if rel.split(os.sep)[0] in skip:
        dirs[:] = []
        continue
    dirs[:] = [d for d in dirs if d not in skip]  # nested tests/ folders too
    for name in files:
        if not name.endswith((".cpp", ".h", ".c", ".mm")) or name.endswith("_test.cpp"):
            continue
        path = os.path.join(dirpath, name)
        with open(path, errors="replace") as f:
            text = f.read()
        for m in catch_all.finditer(text):
            body = block(text, m.end() - 1)
            if carries.search(body):
                continue
            line = text.count("\n", 0, m.start()) + 1
            where = "%s:%d" % (os.path.relpath(path, root), line)
            swallowing.append(where)
            catch_line = text[text.rfind("\n", 0, m.start()) + 1:text.find("\n", m.end())]
            first = body.lstrip(" \t").split("\n", 1)
            first_line = first[1].strip() if first[0].strip() == "" and len(first) > 1 else first[0]
            if "//" not in catch_line and not first_line.lstrip().startswith("//"):
                unexplained.append(where)

if listing:
    for where in swallowing:
        print(("  " if where not in unexplained else "! ") + where)
for where in unexplained:
    print("%s: a catch-all drops what it caught without a comment saying why it stands here" % where)
print("%d swallowing catch-alls, %d without a reason" % (len(swallowing), len(unexplained)))
sys.exit(1 if unexplained else 0)
