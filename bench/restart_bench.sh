#!/usr/bin/env bash
# Restart benchmark of the dccatalog watch: how long a watch killed with
# SIGKILL takes, after CHANGES changes made while it was down, until it
# answers `changed` again (its start-up reconcile pass), against a plain
# `find -printf` walk of the same tree, in the same run and on the same warm
# cache, alternating the order each round. Also reports how many paths
# `changed --since` lists (the changed entries and their folders, not the
# tree) and the reconcile pass's peak resident set, measured on
# `dccatalog scan --reconcile` (the same pass) under GNU time and on the
# watch's own `--reconcile-only` child (VmHWM polled from /proc).
#
# Usage: bench/restart_bench.sh [--bin PATH] [--files N] [--changes N] [--rounds N] [--dir DIR]
# Needs root (the watch), python3 and GNU time (/usr/bin/time). The tree is
# the one bench/scan_bench.sh builds (about 50 empty files per folder) and is
# kept in DIR for later runs; nothing is written outside DIR.
set -euo pipefail

BIN=""
FILES=1000000
CHANGES=1000
ROUNDS=3
DIR=/var/tmp/dccatalog-bench
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) BIN=$2; shift 2 ;;
    --files) FILES=$2; shift 2 ;;
    --changes) CHANGES=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --dir) DIR=$2; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "restart_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
bench_find_bin restart_bench.sh
bench_need_time restart_bench.sh
[ "$(id -u)" = 0 ] || { echo "restart_bench.sh: the watch needs root" >&2; exit 1; }

TREE=$DIR/tree-$FILES
WORK=$DIR/restart-work
mkdir -p "$DIR"
rm -rf "$WORK"; mkdir -p "$WORK/state" "$WORK/registry/DataClassification"
export DCCATALOG_STATE_DIR=$WORK/state QZ_REGISTRY_ROOT=$WORK/registry
unset DCCATALOG_LOG_FILE || true
WATCH_PID=""
cleanup() { if [ -n "$WATCH_PID" ]; then kill -9 "$WATCH_PID" 2>/dev/null || true; wait "$WATCH_PID" 2>/dev/null || true; fi; }
trap cleanup EXIT

PER=50
FOLDERS=$(( (FILES + PER - 1) / PER ))
if [ ! -f "$TREE.done" ]; then
  echo "building $FILES files in $FOLDERS folders under $TREE ..." >&2
  rm -rf "$TREE"
  build_tree "$TREE" "$FILES" "$PER"
  touch "$TREE.done"
fi
ENTRIES=$(find "$TREE" | wc -l)

start_watch() {  # log file; sets WATCH_PID
  "$BIN" watch --stats-interval 0 --db "$WORK/db" "$TREE" 2>"$1" &
  WATCH_PID=$!
}
wait_log() {  # file text
  for _ in $(seq 36000); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "restart_bench.sh: timed out waiting for '$2' in $1" >&2; cat "$1" >&2; return 1
}
# The peak resident set of the watch's reconcile child, polled until it ends.
poll_child_hwm() {  # out file
  python3 - "$WATCH_PID" "$1" <<'EOF' &
import os, sys, time
parent, out = sys.argv[1], sys.argv[2]
best = 0; seen = False; deadline = time.time() + 3600
while time.time() < deadline:
    kids = []
    try:
        for t in os.listdir("/proc/%s/task" % parent):
            with open("/proc/%s/task/%s/children" % (parent, t)) as f:
                kids += f.read().split()
    except OSError:
        break
    for k in kids:
        try:
            with open("/proc/%s/status" % k) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        best = max(best, int(line.split()[1])); seen = True
        except OSError:
            pass
    if seen and not kids:
        break
    time.sleep(0.02)
open(out, "w").write(str(best))
EOF
  POLL_PID=$!
}
# CHANGES changes spread over the tree: appends, mode changes, new files and
# removals (a quarter each of the last two kinds is at most 10 %).
make_changes() {  # round
  python3 - "$TREE" "$CHANGES" "$PER" "$1" <<'EOF'
import os, sys
root, n, per, rnd = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
dirs = []
for top in sorted(os.listdir(root)):
    for sub in sorted(os.listdir(os.path.join(root, top))):
        dirs.append(os.path.join(root, top, sub))
step = max(1, len(dirs) // max(1, n))
for j in range(n):
    d = dirs[(j * step + rnd) % len(dirs)]
    kind = j % 10
    if kind < 6:
        with open(os.path.join(d, "file%02d.dat" % (j % per)), "ab") as f:
            f.write(b"x")
    elif kind < 8:
        os.chmod(os.path.join(d, "file%02d.dat" % (j % per)), 0o600 + (rnd % 2) * 0o40)
    elif kind == 8:
        os.close(os.open(os.path.join(d, "new%d_%d.dat" % (rnd, j)), os.O_CREAT | os.O_WRONLY, 0o644))
    else:
        p = os.path.join(d, "file%02d.dat" % ((j + 7) % per))
        if os.path.exists(p):
            os.unlink(p)
EOF
}
# Each run changes other names than the runs before it on the kept tree.
RUN=$(( $(date +%s) % 1000000 ))
now_s() { date +%s.%N; }
secs() { python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }

echo "first start: full scan of $ENTRIES entries ..." >&2
start_watch "$WORK/watch0.err"
wait_log "$WORK/watch0.err" "watching "
"$BIN" changed --db "$WORK/db" --since 0 "$TREE" >/dev/null   # waits for the start-up pass
find "$TREE" -printf '' >/dev/null                               # warm the cache

FIND=(); RESTART=(); LISTED=(); CHILD_KB=(); RECON_S=(); RECON_KB=()
run_find() {
  local s e; s=$(now_s)
  find "$TREE" -printf '%p %i %m %n %U %G %s %b %A@ %T@ %C@ %y %D\n' >/dev/null
  e=$(now_s); FIND+=("$(secs "$s" "$e")")
}
run_restart() {  # round
  kill -9 "$WATCH_PID"; wait "$WATCH_PID" 2>/dev/null || true; WATCH_PID=""
  sleep 1.1; local since; since=$(date +%s); sleep 1.1
  make_changes "$RUN$1"
  local s e log=$WORK/watch$1.err
  s=$(now_s)
  start_watch "$log"
  poll_child_hwm "$WORK/hwm$1"
  wait_log "$log" "watching "   # the request socket is taken; the pass follows
  "$BIN" changed --db "$WORK/db" --since "$since" "$TREE" > "$WORK/changed$1.txt"
  e=$(now_s)
  wait "$POLL_PID" || true
  RESTART+=("$(secs "$s" "$e")")
  LISTED+=("$(wc -l < "$WORK/changed$1.txt")")
  CHILD_KB+=("$(cat "$WORK/hwm$1")")
  grep -h "reconciled \|rebuilding" "$log" >&2 || true
}

for r in $(seq "$ROUNDS"); do
  echo "== round $r ==" >&2
  if [ $((r % 2)) = 1 ]; then run_find; run_restart "$r"; else run_restart "$r"; run_find; fi
done
# The standalone pass under GNU time, on the databases the watch left.
kill -TERM "$WATCH_PID"; wait "$WATCH_PID" 2>/dev/null || true; WATCH_PID=""
for r in $(seq "$ROUNDS"); do
  make_changes "$RUN$((100 + r))"
  /usr/bin/time -f "%e %M" -o "$WORK/time.out" "$BIN" scan --reconcile --db "$WORK/db" "$TREE" >/dev/null 2>&1
  read -r S KB < "$WORK/time.out"; RECON_S+=("$S"); RECON_KB+=("$KB")
done

stats() { python3 -c "import sys,statistics; v=sorted(float(x) for x in sys.argv[1:]); print('%g / %g / %g' % (v[0], statistics.median(v), v[-1]))" "$@"; }
cat <<EOF

Restart after SIGKILL with $CHANGES changes ($ENTRIES entries, $FOLDERS folders, $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)); min / median / max of $ROUNDS rounds
| what | value |
|---|---|
| find -printf (13 fields), s | $(stats "${FIND[@]}") |
| watch restart until \`changed\` answers, s | $(stats "${RESTART[@]}") |
| paths listed by \`changed --since\` | $(stats "${LISTED[@]}") |
| peak RSS of the watch's reconcile child, KiB | $(stats "${CHILD_KB[@]}") |
| \`scan --reconcile\` alone, s | $(stats "${RECON_S[@]}") |
| \`scan --reconcile\` peak RSS, KiB | $(stats "${RECON_KB[@]}") |
EOF
