#!/usr/bin/env python3
"""Fails when the library's headers include each other in a cycle.

Builds the graph of `#include "folder/file.h"` lines between the headers of
the library folders (base, platform, jrn, dc, buffer, volumes) and looks for
two kinds of cycle:
  - file cycles: a.h includes b.h ... includes a.h;
  - folder cycles: a header of folder A includes one of folder B, and a
    header of B (directly or through other folders) includes one of A.
Sources (.cc) may include anything; only headers make the layering.

    scripts/check_header_cycles.py [root]      # exit 0: no cycle; 1: cycles listed
"""
import os
import re
import sys

FOLDERS = ["base", "platform", "jrn", "dc", "buffer", "volumes"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def headers(root):
    for folder in FOLDERS:
        top = os.path.join(root, folder)
        for dirpath, _, names in os.walk(top):
            for name in sorted(names):
                if name.endswith(".h"):
                    path = os.path.join(dirpath, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/")


def graph(root):
    files = set(headers(root))
    edges = {}
    for h in sorted(files):
        with open(os.path.join(root, h), encoding="utf-8", errors="replace") as f:
            text = f.read()
        edges[h] = sorted({inc for inc in INCLUDE.findall(text) if inc in files and inc != h})
    return edges


def cycles(edges):
    """Every elementary cycle found by a depth-first walk (one per back edge)."""
    found = []
    state = {}  # 1: on the walk's path, 2: done
    path = []

    def walk(n):
        state[n] = 1
        path.append(n)
        for m in edges.get(n, []):
            if state.get(m) == 1:
                found.append(path[path.index(m):] + [m])
            elif m not in state:
                walk(m)
        path.pop()
        state[n] = 2

    for n in sorted(edges):
        if n not in state:
            walk(n)
    return found


def folder_of(h):
    return h.split("/", 1)[0]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    edges = graph(root)
    if not edges:
        print("check_header_cycles: no headers found under %s" % root, file=sys.stderr)
        return 1
    bad = False
    for c in cycles(edges):
        bad = True
        print("header cycle: " + " -> ".join(c))

    folder_edges = {}
    why = {}
    for h, incs in edges.items():
        for inc in incs:
            a, b = folder_of(h), folder_of(inc)
            if a != b:
                folder_edges.setdefault(a, set()).add(b)
                why.setdefault((a, b), "%s includes %s" % (h, inc))
    for c in cycles({k: sorted(v) for k, v in folder_edges.items()}):
        bad = True
        steps = ["%s (%s)" % (b, why[(a, b)]) for a, b in zip(c, c[1:])]
        print("folder cycle: %s -> %s" % (c[0], " -> ".join(steps)))

    if bad:
        return 1
    n = sum(len(v) for v in edges.values())
    print("check_header_cycles: %d headers, %d includes, no cycle" % (len(edges), n))
    return 0


if __name__ == "__main__":
    sys.exit(main())
