#!/usr/bin/env python3
"""Fails when a file of the host tool includes a header of a layer above its
own, or a library file includes one of the tool.

The layers, each including only its own headers and those below it
(tools/README.md):

    commands   tools/*.h, tools/*.cc
    service    tools/service/
    watch      tools/watch/ (the rest: the watch service, its control channel)
    settle     tools/watch/watch_settle.*, settle_edits.* (dc_watch_settle)
    source     tools/watch/entry_probe.*, fan_source.* (dc_watch_source)
    core       tools/core/
    library    base/, platform/, jrn/, dc/, buffer/, volumes/

settle and source link only the library: of core they may include only the
header-only tools/core/handles.h. Every `#include "..."` of every .h and .cc
file is checked; includes that name no file of these folders (system and
third-party headers) are left alone.

    scripts/check_layers.py [root]      # exit 0: every include goes down; 1: the wrong ones listed
"""
import os
import re
import sys

LIBRARY = ["base", "platform", "jrn", "dc", "buffer", "volumes"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Rank of each layer: a file may include a file of a rank at most its own,
# with the exceptions below.
RANK = {"library": 0, "core": 1, "source": 2, "settle": 3, "watch": 4, "service": 5, "commands": 6}
SOURCE = {"tools/watch/entry_probe.h", "tools/watch/entry_probe.cc", "tools/watch/fan_source.h",
          "tools/watch/fan_source.cc"}
SETTLE = {"tools/watch/watch_settle.h", "tools/watch/watch_settle.cc", "tools/watch/settle_edits.h",
          "tools/watch/settle_edits.cc"}
# What source and settle may take of core (header only, no link to dc_tool_core).
HEADER_ONLY_CORE = {"tools/core/handles.h"}


def layer(rel):
    top = rel.split("/", 1)[0]
    if top in LIBRARY:
        return "library"
    if not rel.startswith("tools/"):
        return None
    if rel in SOURCE:
        return "source"
    if rel in SETTLE:
        return "settle"
    if rel.startswith("tools/core/"):
        return "core"
    if rel.startswith("tools/watch/"):
        return "watch"
    if rel.startswith("tools/service/"):
        return "service"
    if rel.count("/") == 1:
        return "commands"
    return None


def files(root):
    for top in LIBRARY + ["tools"]:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith((".h", ".cc")):
                    yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def allowed(src, inc):
    a, b = layer(src), layer(inc)
    if b is None:
        return True
    if a in ("source", "settle") and b == "core":
        return inc in HEADER_ONLY_CORE
    return RANK[b] <= RANK[a]


def check(root):
    wrong = []
    known = set(files(root))
    for f in sorted(known):
        if layer(f) is None:
            continue
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for inc in INCLUDE.findall(text):
            if inc not in known:
                continue
            if not allowed(f, inc):
                wrong.append("%s (%s) includes %s (%s)" % (f, layer(f), inc, layer(inc)))
    return wrong, len(known)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    wrong, n = check(root)
    if wrong:
        print("includes against the layering (commands -> service -> watch -> settle -> source -> core -> library):")
        for w in wrong:
            print("  " + w)
        return 1
    print("%d files: every include goes down the layers" % n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
