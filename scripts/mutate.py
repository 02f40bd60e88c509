#!/usr/bin/env python3
"""Applies each source change of a mutation table to a copy of the tree,
builds it, runs only the suites named for that change, and prints which
changes survive (every named suite still passed).

    scripts/mutate.py [--table scripts/mutations.txt] [--work DIR] [-j N]
                      [--only SUBSTRING ...] [--list]

The copy lives in DIR (default /var/tmp/dccatalog-mutate): DIR/src is the
tree (rsync of this checkout without build/ and .git), DIR/build-<preset>
one build folder per preset, reused from run to run so that each change
rebuilds only what it touches. Before each change the copy's files get
their original text back.

Outcomes, one line per change:
  killed     a named suite failed
  no-build   the changed tree does not build: the entry must be rewritten
             so that it builds (it proves nothing as it is)
  SURVIVED   every named suite passed: no test sees the change
  stale      the old text is not in the file exactly once (the code moved
             on): the entry must be brought up to date, it proves nothing
A change that alters nothing observable may survive on purpose: its entry
says so in its "why" and is counted as "expected".

The table (scripts/mutations.txt) is a list of entries:

    [area.short-name]
    file = tools/core/reconcile.cc
    ctest = -R ^ReconcileStampTest\\.        (arguments to ctest, split like a shell)
    preset = default                         (optional; asan for faults only a sanitizer sees)
    expect = survive                         (optional: alters nothing observable)
    why = what the change breaks
    --- old
    exact lines of the file
    --- new
    the lines that replace them (may be empty)
    --- end

Exit status: 0 when nothing unexpected survived and nothing is stale, 1
otherwise, 2 on a usage or set-up error.
"""
import argparse
import os
import shlex
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_table(path):
    entries = []
    cur = None
    mode = None  # None, "old", "new"
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for no, line in enumerate(lines, 1):
        if mode in ("old", "new"):
            if line == "--- new" and mode == "old":
                mode = "new"
                continue
            if line == "--- end":
                mode = None
                entries.append(cur)
                cur = None
                continue
            if line.startswith("--- ") or (line.startswith("[") and line.endswith("]") and "." in line):
                # Source lines never look like this: an entry lost its end.
                raise SystemExit("%s:%d: %r inside entry %s before its '--- end'" % (path, no, line, cur["name"]))
            cur[mode].append(line)
            continue
        if not line.strip() or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            cur = {"name": line[1:-1], "old": [], "new": [], "preset": "default", "expect": "", "why": "",
                   "line": no}
            continue
        if cur is None:
            raise SystemExit("%s:%d: text outside an entry" % (path, no))
        if line == "--- old":
            mode = "old"
            continue
        key, sep, value = line.partition("=")
        if not sep:
            raise SystemExit("%s:%d: expected key = value" % (path, no))
        cur[key.strip()] = value.strip()
    if cur is not None or mode is not None:
        raise SystemExit("%s: the last entry has no '--- end'" % path)
    for e in entries:
        for k in ("file", "ctest"):
            if k not in e:
                raise SystemExit("%s:%d: entry %s has no %s" % (path, e["line"], e["name"], k))
        e["old_text"] = "\n".join(e["old"]) + "\n"
        e["new_text"] = "\n".join(e["new"]) + ("\n" if e["new"] else "")
    return entries


def run(cmd, log, cwd=None, timeout=None):
    with open(log, "ab") as out:
        out.write(("\n$ " + " ".join(shlex.quote(c) for c in cmd) + "\n").encode())
        out.flush()
        try:
            return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            out.write(b"\n(timed out)\n")
            return 124


def sync_tree(src):
    os.makedirs(src, exist_ok=True)
    # By content, without the times: a file that changed gets the time of
    # the copy (so the build sees it even when it was changed while an
    # earlier run was building), one that did not keeps its old time.
    rc = subprocess.run(["rsync", "-rlpgoD", "--checksum", "--delete", "--exclude=/build/", "--exclude=/.git",
                         ROOT + "/", src + "/"]).returncode
    if rc != 0:
        raise SystemExit("rsync of the tree failed")


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    # An mtime that always moves on: the build must see every change, also
    # two within the file system's time resolution.
    t = time.time()
    st = os.stat(path)
    if st.st_mtime >= t:
        t = st.st_mtime + 1
    os.utime(path, (t, t))


def configure(work, src, preset, log):
    build = os.path.join(work, "build-" + preset)
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        rc = run(["cmake", "-S", src, "--preset", preset, "-B", build], log, cwd=src)
        if rc != 0:
            raise SystemExit("configuring the %s build failed: see %s" % (preset, log))
    return build


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--table", default=os.path.join(ROOT, "scripts", "mutations.txt"))
    ap.add_argument("--work", default="/var/tmp/dccatalog-mutate")
    ap.add_argument("-j", type=int, default=6)
    ap.add_argument("--only", nargs="*", default=[], help="run the entries whose name holds one of these")
    ap.add_argument("--list", action="store_true", help="list the entries and whether they apply, then stop")
    ap.add_argument("--timeout", type=int, default=900, help="seconds for one change's suites")
    args = ap.parse_args()

    entries = parse_table(args.table)
    if args.only:
        entries = [e for e in entries if any(o in e["name"] for o in args.only)]
    if args.list:
        for e in entries:
            path = os.path.join(ROOT, e["file"])
            n = open(path, encoding="utf-8").read().count(e["old_text"]) if os.path.exists(path) else 0
            print("%-50s %-8s %s" % (e["name"], "applies" if n == 1 else "stale", e["ctest"]))
        return 0

    work = os.path.abspath(args.work)
    src = os.path.join(work, "src")
    os.makedirs(work, exist_ok=True)
    log = os.path.join(work, "mutate.log")
    open(log, "w").close()
    sync_tree(src)
    builds = {}
    # The unchanged tree is built first: a change that "does not build"
    # must be the change's doing. (The named suites are expected to pass on
    # it: run them once by hand when a change is killed that should not be.)
    presets = sorted({e["preset"] for e in entries})
    for p in presets:
        builds[p] = configure(work, src, p, log)
        if run(["cmake", "--build", builds[p], "-j", str(args.j)], log) != 0:
            raise SystemExit("the unchanged tree does not build (%s): see %s" % (p, log))
    originals = {}
    results = []
    t0 = time.time()
    print("%d changes; log in %s" % (len(entries), log), flush=True)
    for e in entries:
        path = os.path.join(src, e["file"])
        if e["file"] not in originals:
            with open(path, encoding="utf-8") as f:
                originals[e["file"]] = f.read()
        text = originals[e["file"]]
        n = text.count(e["old_text"])
        start = time.time()
        if n != 1:
            outcome = "stale"
            detail = "old text not found" if n == 0 else "old text found %d times" % n
        else:
            write_text(path, text.replace(e["old_text"], e["new_text"], 1))
            build = builds[e["preset"]]
            with open(log, "a") as out:
                out.write("\n==== %s\n" % e["name"])
            if run(["cmake", "--build", build, "-j", str(args.j)], log) != 0:
                outcome, detail = "no-build", "the changed tree does not build (a warning under -Werror?)"
            else:
                rc = run(["ctest", "--test-dir", build, "-j", str(args.j), "--output-on-failure"]
                         + shlex.split(e["ctest"]), log, timeout=args.timeout)
                if rc == 0:
                    outcome = "expected" if e["expect"] == "survive" else "SURVIVED"
                    detail = "every named suite passed"
                else:
                    outcome, detail = "killed", "a named suite failed" if rc != 124 else "timed out"
            write_text(path, text)
        took = time.time() - start
        results.append((e, outcome, detail))
        print("%-9s %-50s %5.0f s  %s" % (outcome, e["name"], took, detail), flush=True)
    # Leave the copy's build matching the tree.
    for p in presets:
        run(["cmake", "--build", builds[p], "-j", str(args.j)], log)
    counts = {}
    for _, o, _ in results:
        counts[o] = counts.get(o, 0) + 1
    print("\n%s in %.0f min" % (", ".join("%d %s" % (v, k) for k, v in sorted(counts.items())),
                                (time.time() - t0) / 60))
    for e, o, _ in results:
        if o in ("SURVIVED", "stale", "no-build", "expected"):
            print("  %s %s (%s): %s" % (o, e["name"], e["file"], e["why"]))
    bad = counts.get("SURVIVED", 0) + counts.get("stale", 0) + counts.get("no-build", 0)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
