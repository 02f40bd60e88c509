#!/usr/bin/env bash
# Hard-link churn against a running `dccatalog watch` (needs root): N names
# of one file made (link) and then removed (unlink) in a watched tree, until
# `changed` answers (the watch answers only after applying every event read
# so far); the anchor, in the same run and the same watch, is the same
# number of plain files made and removed. For each N (default 10 100 1000
# 10000) ROUNDS rounds (default 3), the order of the two alternating. Each
# round gives the seconds of the churn itself, the seconds from its end until
# `changed` answered, and their sum; the last line of each N is the ratio of
# the medians of the sums. After every N, `verify` of the running watch must
# be clean (tests/test_watch.cc compares every column with a fresh scan).
# A stress-ng case (--stress-ng S: `stress-ng --link 2 --link-ops 3000
# --timeout S`, when stress-ng is installed) gives the delay of `changed`
# after its end.
# Usage: bench/links_bench.sh [--rounds N] [--counts "10 100 ..."] [--stress-ng S]
# Prints one line per round and min/median/max lines. Uses a temporary
# folder under $BENCH_TMP (default /tmp), removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3 counts="10 100 1000 10000" stress=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --counts) counts=$2; shift 2 ;;
    --stress-ng) stress=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--counts \"10 100 ...\"] [--stress-ng S]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then echo "$0: needs root (fanotify file-system marks)" >&2; exit 1; fi

bin=${DCCATALOG_BIN:-build/default/tools/dccatalog}
if [ ! -x "$bin" ]; then
  cmake --preset default >/dev/null && cmake --build --preset default -j 6 --target dccatalog_tool >/dev/null
fi
bin=$(readlink -f "$bin")
HERE=$(pwd)/bench
. "$HERE/lib.sh"

tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-links-bench.XXXXXX")
export DCCATALOG_STATE_DIR="$tmp/state" QZ_REGISTRY_ROOT="$tmp/registry"
mkdir -p "$DCCATALOG_STATE_DIR" "$QZ_REGISTRY_ROOT" "$tmp/root/links" "$tmp/root/plain"
watch_pid=
cleanup() {
  if [ -n "$watch_pid" ]; then kill -TERM "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# stats FILE: min / median / max of the numbers in FILE, one a line.
stats() { sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit } printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# churn KIND DIR N: makes N names in DIR (links of DIR/base, or plain empty
# files) and removes them again; prints the seconds taken.
churn() {
  python3 - "$1" "$2" "$3" <<'EOF_CHURN'
import os, sys, time
kind, d, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
base = os.path.join(d, "base")
names = [os.path.join(d, "n%06d" % i) for i in range(n)]
t0 = time.monotonic()
if kind == "links":
    for p in names: os.link(base, p)
else:
    for p in names: os.close(os.open(p, os.O_CREAT | os.O_WRONLY, 0o644))
for p in names: os.unlink(p)
print("%.3f" % (time.monotonic() - t0))
EOF_CHURN
}

# ask: the seconds one `changed` takes (a future time lists nothing, so the
# answer only waits for the catalogue).
ask() {
  local t0=$EPOCHREALTIME
  timeout 3600 "$bin" changed --since "$(( $(date +%s) + 100000 ))" "$tmp/root" > /dev/null
  elapsed "$t0" "$EPOCHREALTIME"
}

: > "$tmp/root/links/base"
"$bin" watch --stats-interval 0 "$tmp/root" 2> "$tmp/watch.log" &
watch_pid=$!
for _ in $(seq 1 3000); do
  grep -q "watching " "$tmp/watch.log" 2>/dev/null && break
  kill -0 "$watch_pid" 2>/dev/null || { cat "$tmp/watch.log" >&2; exit 1; }
  sleep 0.1
done
ask > /dev/null

echo "links bench: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for n in $counts; do
  for kind in links plain; do : > "$tmp/$kind.churn"; : > "$tmp/$kind.after"; : > "$tmp/$kind.total"; done
  for r in $(seq 1 "$rounds"); do
    order="links plain"; [ $((r % 2)) = 0 ] && order="plain links"
    for kind in $order; do
      c=$(churn "$kind" "$tmp/root/$kind" "$n")
      a=$(ask)
      t=$(awk -v a="$c" -v b="$a" 'BEGIN { printf "%.3f", a + b }')
      echo "N $n round $r $kind: churn $c s, changed after $a s, total $t s"
      echo "$c" >> "$tmp/$kind.churn"; echo "$a" >> "$tmp/$kind.after"; echo "$t" >> "$tmp/$kind.total"
    done
  done
  for kind in links plain; do
    echo "N $n $kind (min / median / max): churn $(stats "$tmp/$kind.churn") s; changed after $(stats "$tmp/$kind.after") s; total $(stats "$tmp/$kind.total") s"
  done
  echo "N $n: links / plain, medians of the totals: $(awk -v a="$(median "$tmp/links.total")" -v b="$(median "$tmp/plain.total")" 'BEGIN { printf "%.2fx", a / b }')"
  v=no; "$bin" verify --quiet "$tmp/root" > "$tmp/verify.out" 2>&1 && v=yes
  echo "N $n: verify clean $v; $(grep -o 'records read [0-9]*, applied [0-9]*' "$tmp/watch.log" | tail -n 1)"
done

if [ "$stress" != 0 ] && command -v stress-ng > /dev/null; then
  mkdir -p "$tmp/root/stress"
  (cd "$tmp/root/stress" && stress-ng --link 2 --link-ops 3000 --timeout "${stress}s" --temp-path . > "$tmp/stress.out" 2>&1) || true
  echo "stress-ng --link 2 --link-ops 3000 --timeout ${stress}s: changed after its end $(ask) s"
  v=no; "$bin" verify --quiet "$tmp/root" > "$tmp/verify.out" 2>&1 && v=yes
  echo "stress-ng: verify clean $v"
fi

